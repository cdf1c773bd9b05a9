/*
 * Decodes the two untagged argument forms by trying each shape in turn. A string becomes one
 * value, an array only if every item is a string, and for Arg an object is read as a RuledArg. Any
 * other shape gets one fixed error text, so inner failures never surface.
 */
#include "launch/records_json.hpp"

namespace core::json {

std::expected<launch::ArgValue, Error> Decoder<launch::ArgValue>::decode(const Node& node) {
  if (node.kind == Kind::String) return launch::ArgValue(node.string);
  if (node.kind == Kind::Array) {
    std::vector<std::string> texts;
    texts.reserve(node.items.size());
    for (const Node& item : node.items) {
      // Stops at the first non-string; the size check below then rejects the array.
      if (item.kind != Kind::String) break;
      texts.push_back(item.string);
    }
    // An empty array passes and gives a value with no texts.
    if (texts.size() == node.items.size()) return launch::ArgValue(std::move(texts));
  }
  return std::unexpected(error_at(node, "data did not match any variant of untagged enum ArgValue"));
}

std::expected<launch::Arg, Error> Decoder<launch::Arg>::decode(const Node& node) {
  if (node.kind == Kind::String) return launch::Arg(node.string);
  // Only an object can be the ruled form; the inner cause is not reported.
  if (node.kind == Kind::Object) {
    if (auto ruled = read<launch::RuledArg>(node)) return launch::Arg(std::move(*ruled));
  }
  return std::unexpected(error_at(node, "data did not match any variant of untagged enum Arg"));
}

}  // namespace core::json
