// The player's in-game name and acceptance of the terms, both kept by the
// account API: checking whether a name is free, claiming it, and recording
// which version of the terms the player accepted.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/api_client.hpp"

namespace account {

// The account's name and terms state, keys as the backend sends them.
struct AccountProfile {
  std::optional<std::string> username;
  std::optional<std::string> can_change_at;
  std::optional<std::string> tos_version;
  std::optional<std::string> tos_accepted_at;

  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};

struct UsernameCheck {
  bool available = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> reason;

  friend bool operator==(const UsernameCheck&, const UsernameCheck&) = default;
};

// The four keys in field order, absent values as null.
nlohmann::ordered_json account_profile_to_json(const AccountProfile& profile);
nlohmann::ordered_json username_check_to_json(const UsernameCheck& check);

// Name, language and terms version go out exactly as given: whether a name
// is acceptable is the backend's decision. Only the language is mapped, to
// "mn" or "en".
std::expected<UsernameCheck, ApiError> check_username(const core::HttpClient& client, const shell::AppConfig& config,
                                                      std::string_view token, std::string_view name,
                                                      std::string_view lang, const ApiTimeouts& timeouts = {});
std::expected<AccountProfile, ApiError> claim_username(const core::HttpClient& client, const shell::AppConfig& config,
                                                       std::string_view token, std::string_view name,
                                                       std::string_view lang, const ApiTimeouts& timeouts = {});
std::expected<AccountProfile, ApiError> accept_legal(const core::HttpClient& client, const shell::AppConfig& config,
                                                     std::string_view token, std::string_view tos_version,
                                                     const ApiTimeouts& timeouts = {});

}  // namespace account

template <>
struct core::json::Record<account::AccountProfile> {
  static constexpr std::string_view name = "struct AccountProfile";
  static constexpr auto fields =
      std::make_tuple(core::json::optional("username", &account::AccountProfile::username),
                      core::json::optional("can_change_at", &account::AccountProfile::can_change_at),
                      core::json::optional("tos_version", &account::AccountProfile::tos_version),
                      core::json::optional("tos_accepted_at", &account::AccountProfile::tos_accepted_at));
  static constexpr bool array_form = false;
};

template <>
struct core::json::Record<account::UsernameCheck> {
  static constexpr std::string_view name = "struct UsernameCheck";
  static constexpr auto fields = std::make_tuple(core::json::required("available", &account::UsernameCheck::available),
                                                 core::json::optional("code", &account::UsernameCheck::code),
                                                 core::json::optional("message", &account::UsernameCheck::message),
                                                 core::json::optional("reason", &account::UsernameCheck::reason));
  static constexpr bool array_form = false;
};
