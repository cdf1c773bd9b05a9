// Scrub rules over a made-up environment.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "shell/scrubber.hpp"

namespace shelltest {

using Env = std::map<std::string, std::string>;

inline shell::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace shelltest
