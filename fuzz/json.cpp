// The strict JSON reader and record decoder on arbitrary bytes.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fuzz_check.hpp"

namespace {

struct Inner {
  std::string id;
  std::uint64_t size = 0;
  std::optional<std::int32_t> small;
};

struct Outer {
  std::string name;
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  core::json::OrderedMap<std::int64_t> order;
  std::optional<bool> flag;
  std::uint8_t byte = 0;
  float ratio = 0;
  nlohmann::json extra;
};

bool finite(const Outer& o) {
  if (!std::isfinite(o.ratio)) return false;
  for (const auto& [k, v] : o.weights)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

template <>
struct core::json::Record<Inner> {
  static constexpr std::string_view name = "struct Inner";
  static constexpr auto fields = std::make_tuple(core::json::required("id", &Inner::id),
                                                 core::json::with_default("size", &Inner::size),
                                                 core::json::optional("small", &Inner::small));
};

template <>
struct core::json::Record<Outer> {
  static constexpr std::string_view name = "struct Outer";
  static constexpr auto fields = std::make_tuple(
      core::json::required("name", &Outer::name), core::json::with_default("items", &Outer::items),
      core::json::with_default("weights", &Outer::weights), core::json::with_default("order", &Outer::order),
      core::json::optional("flag", &Outer::flag), core::json::with_default("byte", &Outer::byte),
      core::json::with_default("ratio", &Outer::ratio), core::json::with_default("extra", &Outer::extra));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = core::json::parse_document(text);
  if (!node) {
    (void)node.error().text();
    return 0;
  }
  (void)core::json::describe(*node);
  nlohmann::json plain = core::json::to_json(*node);
  (void)core::json::to_ordered_json(*node);
  // A value the reader accepted goes back into a tree of its own.
  FUZZ_CHECK(core::json::to_node(plain).has_value());
  (void)plain.dump();

  // What the decoder gave encodes to text it reads again. JSON has no
  // infinity (a float member takes 1e39 as one, as serde does), so only
  // finite numbers go round.
  auto outer = core::json::decode_node<Outer>(*node);
  if (outer && finite(*outer)) {
    auto again = core::json::decode<Outer>(core::json::encode(*outer).dump());
    FUZZ_CHECK(again.has_value());
  }
  (void)core::json::decode_node<std::vector<std::string>>(*node);
  (void)core::json::decode_node<std::map<std::string, std::int16_t>>(*node);
  return 0;
}
