// The account profile (in-game name and terms state): read by the settings
// screen through `get_account_profile` and by Play before it starts the game.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "account/username.hpp"

namespace account {

std::expected<AccountProfile, ApiError> fetch_account_profile(const core::HttpClient& client,
                                                              const shell::AppConfig& config, std::string_view token,
                                                              const ApiTimeouts& timeouts = {});

// The command body: the profile's JSON form, or the error to reject with.
std::expected<nlohmann::ordered_json, ApiError> get_account_profile(const core::HttpClient& client,
                                                                    const shell::AppConfig& config,
                                                                    std::string_view token,
                                                                    const ApiTimeouts& timeouts = {});

}  // namespace account
