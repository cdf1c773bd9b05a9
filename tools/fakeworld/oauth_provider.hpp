// An OAuth 2.0 provider in the local world: an authorize endpoint that sends
// the browser straight back to the loopback redirect with a code and the
// state, and a token endpoint that checks PKCE (S256), the client and the
// redirect address, and issues, rotates and revokes tokens.
//
// Switches make the authorize step misbehave (denial, a wrong state, a wrong
// path); scenario routes for the token path (world.hpp) override the real
// answers with any error a test needs.
//
// Scenario section (all keys optional):
//   "oauth": {"authorizePath": "/oauth/authorize", "tokenPath": "/oauth/token",
//             "clientId": "quarvelin-demo", "redirectUri": "http://127.0.0.1:53682/callback",
//             "expiresIn": 3600, "refreshTokens": true, "rotateRefreshTokens": true,
//             "claims": {"name": "Demo Player"}, "authorize": "redirect",
//             "accessToken": "demo-token"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeworld/world.hpp"

namespace fakeworld {

enum class AuthorizeMode {
  Redirect,    // a code and the state, to the redirect address
  Deny,        // error=access_denied with the state
  WrongState,  // a code with a state that is not the one asked with
  WrongPath,   // a code and the state, to another path on the same port
};

struct OAuthProviderConfig {
  std::string authorize_path = "/oauth/authorize";
  std::string token_path = "/oauth/token";
  // Empty: any client id is accepted.
  std::string client_id = "quarvelin-demo";
  // None: any http address on 127.0.0.1 or localhost with a port.
  std::optional<std::string> redirect_uri;
  // Lifetime written into token answers; none leaves "expires_in" out.
  std::optional<std::uint64_t> expires_in = 3600;
  bool refresh_tokens = true;
  bool rotate_refresh_tokens = true;
  // Claims of the id token; none: no id token is issued.
  std::optional<nlohmann::json> claims = nlohmann::json{{"name", "Demo Player"}};
  AuthorizeMode authorize = AuthorizeMode::Redirect;
  // Every access token issued is this one (the token an account of the
  // world's backend is known by); none: a new random one each time.
  std::optional<std::string> access_token;
};

std::expected<OAuthProviderConfig, std::string> parse_oauth_config(const nlohmann::json& section);

class OAuthProvider {
 public:
  // Registers the two endpoints with the world; the world keeps serving them
  // after this object is gone (with the configuration it had then).
  OAuthProvider(World& world, OAuthProviderConfig config = {});
  ~OAuthProvider();
  OAuthProvider(const OAuthProvider&) = delete;
  OAuthProvider& operator=(const OAuthProvider&) = delete;

  std::string authorize_url() const;
  std::string token_url() const;

  void set_authorize_mode(AuthorizeMode mode);
  void set_expires_in(std::optional<std::uint64_t> seconds);
  void set_refresh_tokens(bool issue, bool rotate);
  void set_claims(std::optional<nlohmann::json> claims);

  // Every refresh token issued so far stops working (invalid_grant).
  void revoke_refresh_tokens();
  // A refresh token that works, as if issued at an earlier sign-in.
  std::string issue_refresh_token();

  // Keeps the refresh tokens in `file` from now on, so a sign-in outlives
  // the world: the tokens it holds work again (a missing file is written at
  // once), and every token issued, rotated or revoked later is written to
  // it, whole and atomically. Without this call they live in memory only.
  std::expected<void, std::string> keep_refresh_tokens_in(const std::filesystem::path& file);

  // Successful exchanges so far.
  std::size_t code_exchanges() const;
  std::size_t refresh_exchanges() const;
  // Whether the access token was issued here (revocation does not touch it).
  bool issued_access_token(std::string_view token) const;

  struct State;

 private:
  World& world_;
  std::shared_ptr<State> state_;
};

}  // namespace fakeworld
