/*
 * Finds out who the signed-in player is. The configured me path is joined to the API base, fetched
 * with a bearer GET under the transfer time-out, and a 2xx body is decoded as an AccountStatus.
 * Each failure is a plain text naming the step that failed: missing configuration, no answer, a
 * refused status, or an unreadable body.
 */
#include "account/account_status.hpp"

#include <fmt/format.h>

namespace account {

std::expected<std::string, std::string> account_me_path(const shell::AppConfig& config) {
  if (!config.backend.account) return std::unexpected(std::string("backend.account.mePath is not configured"));
  return config.backend.account->me_path;
}

nlohmann::ordered_json account_status_to_json(const AccountStatus& status) { return core::json::encode(status); }

std::expected<AccountStatus, std::string> get_account_status(const core::HttpClient& client,
                                                             const shell::AppConfig& config, std::string_view token,
                                                             const ApiTimeouts& timeouts) {
  auto path = account_me_path(config);
  if (!path) return std::unexpected(std::move(path.error()));
  // get_accepted leaves a refused answer's body unread, so the parser below only ever sees the
  // body of a 2xx answer.
  auto answer = get_accepted(client, api_url(config.backend.api_base_url, *path), token, timeouts.transfer,
                             "account status");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto status = parse_answer_body<AccountStatus>(*answer);
  if (!status) return std::unexpected(fmt::format("failed to parse account status: {}", status.error()));
  return std::move(*status);
}

}  // namespace account
