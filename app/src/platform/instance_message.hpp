// The one message a later start sends to the running instance: its
// arguments and working folder as one JSON line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The message text, ending in a line feed.
std::string encode_instance_message(const std::vector<std::string>& args, const std::string& cwd);

// The message of one line (without its line feed); none when it is not one.
std::optional<InstanceMessage> decode_instance_message(std::string_view line);

}  // namespace platform
