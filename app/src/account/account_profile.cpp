#include "account/account_profile.hpp"

namespace account {

std::expected<AccountProfile, ApiError> fetch_account_profile(const core::HttpClient& client, const BackendApi& api,
                                                              std::string_view token) {
  auto request = api_request(core::HttpMethod::Get, api_url(api.base_url, "/v1/account/username"), token);
  request.timeout = api.call_timeout;
  auto answer = send_api_request(client, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_api_response<AccountProfile>(*answer);
}

std::expected<nlohmann::ordered_json, ApiError> get_account_profile(const core::HttpClient& client,
                                                                    const BackendApi& api, std::string_view token) {
  auto profile = fetch_account_profile(client, api, token);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return account_profile_to_json(*profile);
}

}  // namespace account
