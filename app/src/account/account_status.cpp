#include "account/account_status.hpp"

#include <fmt/format.h>

namespace account {

std::expected<std::string, std::string> account_me_path(const BackendApi& api) {
  if (!api.account_me_path) return std::unexpected(std::string("backend.account.mePath is not configured"));
  return *api.account_me_path;
}

nlohmann::ordered_json account_status_to_json(const AccountStatus& status) { return core::json::encode(status); }

std::expected<AccountStatus, std::string> get_account_status(const core::HttpClient& client, const BackendApi& api,
                                                             std::string_view token) {
  auto path = account_me_path(api);
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = api_url(api.base_url, *path);
  auto request = api_request(core::HttpMethod::Get, url, token);
  request.timeout = api.transfer_timeout;
  auto answer = send_for_answer(client, request, ReadBody::OnSuccess);
  if (!answer) return std::unexpected(fmt::format("failed to reach {}: {}", url, answer.error().text()));
  if (!answer->is_success()) {
    return std::unexpected(
        fmt::format("server rejected account status request: {}", refused_status_text(answer->status, answer->url)));
  }
  auto status = parse_answer_body<AccountStatus>(*answer);
  if (!status) return std::unexpected(fmt::format("failed to parse account status: {}", status.error()));
  return std::move(*status);
}

}  // namespace account
