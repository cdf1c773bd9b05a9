/*
 * Reads the player's profile with one bearer GET to the account API's username endpoint, limited
 * by the call time-out, and returns it either as the AccountProfile record or as the JSON the
 * settings command answers with. get_account_profile only converts what fetch_account_profile
 * returns, and every failure passes through unchanged as the same ApiError.
 */
#include "account/account_profile.hpp"

namespace account {

std::expected<AccountProfile, ApiError> fetch_account_profile(const core::HttpClient& client,
                                                              const shell::AppConfig& config, std::string_view token,
                                                              const ApiTimeouts& timeouts) {
  auto request =
      api_request(core::HttpMethod::Get, api_url(config.backend.api_base_url, "/v1/account/username"), token);
  request.timeout = timeouts.call;
  // send_api_request reads every answer's body, refused ones too, so read_api_response can take
  // the backend's code and message out of an error answer instead of falling back to defaults.
  auto answer = send_api_request(client, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_api_response<AccountProfile>(*answer);
}

std::expected<nlohmann::ordered_json, ApiError> get_account_profile(const core::HttpClient& client,
                                                                    const shell::AppConfig& config,
                                                                    std::string_view token,
                                                                    const ApiTimeouts& timeouts) {
  auto profile = fetch_account_profile(client, config, token, timeouts);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return account_profile_to_json(*profile);
}

}  // namespace account
