// One visitor out of several lambdas, for std::visit over the tunnel's variants.
#pragma once

namespace tunnel {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace tunnel
