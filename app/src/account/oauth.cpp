/*
 * Builds the OAuth authorization-code sign-in with PKCE for the configured providers. It makes the
 * random state and verifier, derives the S256 challenge, and builds the browser URL for the
 * authorize step. The form POSTs for the code exchange and the refresh are sent elsewhere; their
 * answers come back through parse_token_response, or refused_body_text when refused.
 * display_name_from_id_token reads a name out of the returned ID token's payload.
 */
#include "account/oauth.hpp"

#include <fmt/format.h>

#include "account/oauth_url.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json_node.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace account {

const shell::AuthProvider* find_provider(const shell::AppConfig& config, std::string_view id) {
  for (const auto& p : config.auth.providers) {
    // Returns the first provider with that id, as a pointer into the config, which must outlive
    // it; nullptr when none matches.
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Times before the epoch clamp to 0 instead of wrapping around as unsigned.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

std::string random_alnum(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // 62 of the 64 values of the top six bits map to a character; the
    // other two are drawn again, so every character is equally likely.
    std::uint32_t value = core::random_u32();
    // For example, 0x04000000 shifts down to index 1; any value whose top six bits are 62 or 63 is
    // redrawn.
    if (value >= 0xF8000000u) continue;
    out.push_back(kAlnumAlphabet[value >> 26]);
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  // The challenge is the URL-safe base64 of the SHA-256 digest of the verifier, matching the
  // "S256" method sent in the authorize URL.
  return core::base64::encode_url(core::digest_bytes(core::DigestAlgorithm::sha256, verifier));
}

std::expected<std::string, std::string> authorize_url(const shell::AuthProvider& provider, std::string_view state,
                                                      std::string_view challenge) {
  auto parsed = parse_url(provider.authorize_url);
  if (!parsed) {
    return std::unexpected(fmt::format("invalid authorize_url for provider '{}': {}", provider.id, parsed.error()));
  }
  FormPairs pairs{
      {"response_type", "code"},
      {"client_id", provider.client_id},
      {"redirect_uri", provider.redirect_uri},
      {"state", std::string(state)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
  };
  // The scope parameter is left out entirely when no scopes are configured; otherwise the scopes
  // are joined by single spaces.
  if (!provider.scopes.empty()) {
    std::string scope;
    for (const auto& s : provider.scopes) {
      if (!scope.empty()) scope.push_back(' ');
      scope += s;
    }
    pairs.emplace_back("scope", std::move(scope));
  }

  // Rebuilt from the parser's own form so the result is what a browser would ask.
  std::string href = parsed->href;
  std::string fragment;
  // The fragment is cut off and added back after the query, because parameters placed after "#"
  // would never reach the server.
  if (auto hash = href.find('#'); hash != std::string::npos) {
    fragment = href.substr(hash);
    href.resize(hash);
  }
  if (href.find('?') == std::string::npos) {
    href.push_back('?');
  } else if (href.back() != '?') {
    href.push_back('&');
  }
  href += form_encode_pairs(pairs);
  href += fragment;
  return href;
}

std::expected<void, std::string> check_authorize_url(const shell::AuthProvider& provider) {
  // Empty state and challenge are enough here, because only the parse of authorize_url can fail.
  auto url = authorize_url(provider, "", "");
  if (!url) return std::unexpected(url.error());
  return {};
}

namespace {

core::HttpRequest form_post(const std::string& url, const FormPairs& pairs, std::chrono::milliseconds timeout) {
  core::HttpRequest request;
  request.method = core::HttpMethod::Post;
  request.url = url;
  // Both token requests are form-encoded and carry no Authorization header; the client id travels
  // in the form.
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode_pairs(pairs);
  request.timeout = timeout;
  return request;
}

}  // namespace

core::HttpRequest authorization_code_request(const shell::AuthProvider& provider, std::string_view code,
                                             std::string_view verifier, std::chrono::milliseconds timeout) {
  return form_post(provider.token_url,
                   {
                       {"grant_type", "authorization_code"},
                       {"code", std::string(code)},
                       {"redirect_uri", provider.redirect_uri},
                       {"client_id", provider.client_id},
                       {"code_verifier", std::string(verifier)},
                   },
                   timeout);
}

core::HttpRequest refresh_request(const shell::AuthProvider& provider, std::string_view refresh_token,
                                  std::chrono::milliseconds timeout) {
  return form_post(provider.token_url,
                   {
                       {"grant_type", "refresh_token"},
                       {"refresh_token", std::string(refresh_token)},
                       {"client_id", provider.client_id},
                   },
                   timeout);
}

std::expected<TokenResponse, std::string> parse_token_response(const ApiAnswer& answer) {
  return parse_answer_body<TokenResponse>(answer);
}

std::string refused_body_text(const ApiAnswer& answer) {
  // A body left unread or failed gives empty text, not an error.
  return answer.body ? core::utf8::decode_lossy(*answer.body) : std::string();
}

std::optional<std::string> display_name_from_id_token(const std::optional<std::string>& id_token) {
  if (!id_token) return std::nullopt;
  std::string_view token = *id_token;
  // Only the second dot-separated segment is decoded; a token with one dot uses everything after
  // it, and a token with no dot gives none.
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));

  auto bytes = core::base64::decode_url(payload);
  if (!bytes) return std::nullopt;
  auto doc = core::json::parse(*bytes);
  if (!doc || doc->kind != core::json::Kind::Object) return std::nullopt;
  // The first of these keys that is present decides the result: a non-string value gives none
  // rather than trying the next key. For example, {"name":5,"email":"a@b"} gives none.
  for (std::string_view key : {"name", "preferred_username", "email"}) {
    const core::json::Node* value = doc->find(key);
    if (!value) continue;
    if (value->kind != core::json::Kind::String) return std::nullopt;
    return value->string;
  }
  return std::nullopt;
}

std::string browser_open_error(std::string_view message) {
  return fmt::format("failed to open system browser: {}", message);
}

}  // namespace account
