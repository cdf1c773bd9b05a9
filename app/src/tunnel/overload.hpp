// One visitor out of several lambdas, for std::visit over the tunnel's variants.
#pragma once

namespace tunnel {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

}  // namespace tunnel
