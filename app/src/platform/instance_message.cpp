#include "platform/instance_message.hpp"

#include <nlohmann/json.hpp>

namespace platform {

std::string encode_instance_message(const std::vector<std::string>& args, const std::string& cwd) {
  // Arguments and folders are bytes on Linux and need not be UTF-8: such
  // bytes travel as U+FFFD rather than ending the start in a throw.
  return nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::optional<InstanceMessage> decode_instance_message(std::string_view line) {
  auto msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array() || !msg.contains("cwd") ||
      !msg["cwd"].is_string())
    return std::nullopt;
  InstanceMessage out;
  for (const auto& a : msg["args"]) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = msg["cwd"].get<std::string>();
  return out;
}

}  // namespace platform
