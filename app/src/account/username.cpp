/*
 * Makes three account API calls that share one path. Each builds a bearer-token request with
 * api_request and adds a language header or a JSON body. call then sets the call timeout, sends
 * the request, and reads the answer into the typed record or an ApiError. Results are passed back
 * unchanged; the two JSON helpers encode the records for the page.
 */
#include "account/username.hpp"

#include "account/oauth_url.hpp"

namespace account {

namespace {

template <class T>
std::expected<T, ApiError> call(const core::HttpClient& client, const ApiTimeouts& timeouts,
                                core::HttpRequest request) {
  // These calls use the short call timeout, unlike the transfer timeout of the skin requests.
  request.timeout = timeouts.call;
  // A failure to send is passed on as the ApiError it already is; only a received answer is read
  // as T.
  auto answer = send_api_request(client, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_api_response<T>(*answer);
}

}  // namespace

nlohmann::ordered_json account_profile_to_json(const AccountProfile& profile) { return core::json::encode(profile); }

nlohmann::ordered_json username_check_to_json(const UsernameCheck& check) { return core::json::encode(check); }

std::expected<UsernameCheck, ApiError> check_username(const core::HttpClient& client, const shell::AppConfig& config,
                                                      std::string_view token, std::string_view name,
                                                      std::string_view lang, const ApiTimeouts& timeouts) {
  auto url = api_url(config.backend.api_base_url, "/v1/username/available");
  // The address can already hold a query, so the separator depends on it. Example: ".../available"
  // becomes ".../available?name=...", while ".../available?x=1" becomes
  // ".../available?x=1&name=...".
  url += url.find('?') == std::string::npos ? '?' : '&';
  // Form encoding keeps characters such as "&", "=" or spaces in the name from splitting the
  // query.
  url += "name=" + form_encode(name);
  auto request = api_request(core::HttpMethod::Get, std::move(url), token);
  request.headers.add("Accept-Language", accept_language_for(lang));
  return call<UsernameCheck>(client, timeouts, std::move(request));
}

std::expected<AccountProfile, ApiError> claim_username(const core::HttpClient& client, const shell::AppConfig& config,
                                                       std::string_view token, std::string_view name,
                                                       std::string_view lang, const ApiTimeouts& timeouts) {
  auto request =
      api_request(core::HttpMethod::Post, api_url(config.backend.api_base_url, "/v1/account/username"), token);
  request.headers.add("Accept-Language", accept_language_for(lang));
  // The initializer list builds the object {"username": name}.
  set_json_body(request, {{"username", name}});
  return call<AccountProfile>(client, timeouts, std::move(request));
}

std::expected<AccountProfile, ApiError> accept_legal(const core::HttpClient& client, const shell::AppConfig& config,
                                                     std::string_view token, std::string_view tos_version,
                                                     const ApiTimeouts& timeouts) {
  auto request =
      api_request(core::HttpMethod::Post, api_url(config.backend.api_base_url, "/v1/account/legal/accept"), token);
  // The body is {"tos_version": ...}. Unlike the two name calls, no Accept-Language header is
  // sent.
  set_json_body(request, {{"tos_version", tos_version}});
  return call<AccountProfile>(client, timeouts, std::move(request));
}

}  // namespace account
