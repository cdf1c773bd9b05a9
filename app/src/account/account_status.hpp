// Who the signed-in player is, from the account "me" endpoint named in the
// launcher configuration: the account id and whether it is an administrator.
// Unlike the account API commands, this one fails with a plain text.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "account/api_client.hpp"

namespace account {

struct AccountStatus {
  std::string account_id;
  bool is_admin = false;

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// `backend.account.mePath`, or "backend.account.mePath is not configured".
std::expected<std::string, std::string> account_me_path(const shell::AppConfig& config);

// {"accountId", "isAdmin"} in that order.
nlohmann::ordered_json account_status_to_json(const AccountStatus& status);

std::expected<AccountStatus, std::string> get_account_status(const core::HttpClient& client,
                                                             const shell::AppConfig& config, std::string_view token,
                                                             const ApiTimeouts& timeouts = {});

}  // namespace account

template <>
struct core::json::Record<account::AccountStatus> {
  static constexpr std::string_view name = "struct AccountStatus";
  static constexpr auto fields = std::make_tuple(core::json::required("accountId", &account::AccountStatus::account_id),
                                                 core::json::required("isAdmin", &account::AccountStatus::is_admin));
  static constexpr bool array_form = false;
};
