// Handing a later start over to the running instance: the one message it
// sends (its arguments and working folder as one JSON line), and how that
// can fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct InstanceError {
  enum class Kind {
    Unavailable,  // no guard could be set up: start without one
    NoAnswer,     // another instance holds the claim but did not take the start
  };
  Kind kind;
  std::string text;
};

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The message text, ending in a line feed.
std::string encode_instance_message(const std::vector<std::string>& args, const std::string& cwd);

// The message of one line (without its line feed); none when it is not one.
std::optional<InstanceMessage> decode_instance_message(std::string_view line);

}  // namespace platform
