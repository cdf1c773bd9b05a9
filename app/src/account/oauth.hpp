// The pieces of the OAuth 2.0 authorization code flow with PKCE (RFC 7636,
// S256) that sign-in and refresh put together: random verifier and state, the
// challenge, the authorize address, the two token endpoint requests and the
// reading of their answer, and the display name inside an id token.
//
// Token values never go into an error text or a log line from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "account/api_client.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "shell/config.hpp"

namespace account {

inline constexpr std::string_view kAlnumAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kVerifierLength = 64;
inline constexpr std::size_t kStateLength = 32;

// Bounds on the two token endpoint requests.
struct OAuthTimeouts {
  // The provider's answer to the code exchange; without a bound a provider
  // that never answers would keep the sign-in counted as in progress.
  std::chrono::milliseconds code_exchange{30'000};
  std::chrono::milliseconds refresh{15'000};
};

// The token endpoint's answer (RFC 6749 section 5.1); other keys are ignored.
struct TokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

// The first configured provider with that id, or none.
const shell::AuthProvider* find_provider(const shell::AppConfig& config, std::string_view id);

// Whole seconds since 1970-01-01 UTC; 0 when the clock stands before that.
std::uint64_t unix_now_secs();
std::uint64_t unix_secs(std::chrono::system_clock::time_point at);

// n characters of kAlnumAlphabet from the cryptographic generator, without bias.
std::string random_alnum(std::size_t n);

// BASE64URL(SHA-256(verifier)) without padding: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// The provider's authorize address with the flow's query pairs appended after
// any query it already has; its fragment stays at the end. Fails with
// "invalid authorize_url for provider '<id>': <parser's message>".
std::expected<std::string, std::string> authorize_url(const shell::AuthProvider& provider, std::string_view state,
                                                      std::string_view challenge);
std::expected<void, std::string> check_authorize_url(const shell::AuthProvider& provider);

// POST to the token endpoint: the code for tokens (no client secret).
core::HttpRequest authorization_code_request(const shell::AuthProvider& provider, std::string_view code,
                                             std::string_view verifier, std::chrono::milliseconds timeout);
// POST to the token endpoint: a refresh token for new tokens.
core::HttpRequest refresh_request(const shell::AuthProvider& provider, std::string_view refresh_token,
                                  std::chrono::milliseconds timeout);

// Reads a 2xx answer of the token endpoint. A body that broke off gives the
// client's body error; one that does not fit gives its "error decoding
// response body" text, without the reader's detail (which could quote a token).
std::expected<TokenResponse, std::string> parse_token_response(const ApiAnswer& answer);

// A refused answer's body as text for an error message; a body that could not
// be read counts as empty.
std::string refused_body_text(const ApiAnswer& answer);

// "name", then "preferred_username", then "email" of the id token's payload.
// The token is not verified: the name is for display only. Every defect gives none.
std::optional<std::string> display_name_from_id_token(const std::optional<std::string>& id_token);

// "failed to open system browser: <opener's message>"
std::string browser_open_error(std::string_view message);

}  // namespace account

namespace core::json {

template <>
struct Record<account::TokenResponse> {
  using T = account::TokenResponse;
  static constexpr std::string_view name = "struct TokenResponse";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      required("access_token", &T::access_token), optional("expires_in", &T::expires_in),
      optional("refresh_token", &T::refresh_token), optional("id_token", &T::id_token));
};

}  // namespace core::json
