/*
 * Acts as an OAuth sign-in service inside the local world: a GET authorize route answers with a
 * redirect carrying a single-use code, and a POST token route trades that code (checked with PKCE
 * S256) or a refresh token for an access token. parse_oauth_config turns a scenario's "oauth"
 * section into a config, and the constructor then registers both routes on the paths that config
 * names. All live data sits in one State behind one mutex, shared by the provider and its route
 * handlers, so setters and test queries see what the routes did. keep_refresh_tokens_in optionally
 * loads refresh tokens from a JSON file and writes them back on every change.
 */
#include "fakeworld/oauth_provider.hpp"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/random.hpp"

namespace fakeworld {

namespace {

// The token is the prefix plus 24 random bytes in URL-safe base64; 24 bytes make exactly 32
// characters.
std::string random_token(std::string_view prefix) {
  return std::string(prefix) + core::base64::encode_url(core::random_bytes(24));
}

// Percent-encodes every byte except letters, digits and "-._~"; a space becomes "%20" and "/"
// becomes "%2F".
std::string query_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // High nibble first, then low: byte 0x2F gives "%2F".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

bool is_loopback_http(std::string_view uri) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (uri.starts_with(prefix) && uri.size() > prefix.size() && std::isdigit(static_cast<unsigned char>(uri[prefix.size()]))) {
      return true;
    }
  }
  return false;
}

// Every JSON answer is marked no-store so tokens are not cached along the way.
void json_answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

// Errors use the OAuth body shape {"error", "error_description"}.
void oauth_error(httplib::Response& res, int status, std::string_view error, std::string_view description) {
  json_answer(res, status, {{"error", error}, {"error_description", description}});
}

}  // namespace

struct OAuthProvider::State {
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
  };

  std::mutex mu;
  OAuthProviderConfig config;
  // A code is erased on its first exchange attempt, whether or not that exchange succeeds.
  std::map<std::string, Grant> codes;  // single use
  std::set<std::string> refresh_tokens;
  // Grows with every access token issued; issued_access_token looks tokens up here.
  std::set<std::string> access_tokens;
  std::size_t code_exchanges = 0;
  std::size_t refresh_exchanges = 0;
  // Where the refresh tokens are kept between runs (none: memory only), and
  // the text last written there.
  std::filesystem::path tokens_file;
  // Lets save_tokens skip writes whose text is unchanged.
  std::string saved_tokens;

  // Called with the lock held, after the refresh tokens may have changed.
  std::expected<void, std::string> save_tokens() {
    // With no file set the tokens stay in memory and saving always succeeds.
    if (tokens_file.empty()) return {};
    std::string text = nlohmann::json{{"refreshTokens", refresh_tokens}}.dump(2) + "\n";
    if (text == saved_tokens) return {};
    if (auto written = core::write_file_atomic(tokens_file, text); !written) {
      return std::unexpected(fmt::format("could not keep the refresh tokens in {}: {}", tokens_file.string(), written.error()));
    }
    // The text is remembered only after a successful write, so a failed write is tried again on
    // the next change.
    saved_tokens = std::move(text);
    return {};
  }
  // For callers that cannot return an error: the failure goes to stderr and the in-memory tokens
  // stay as they are.
  void save_tokens_or_tell() {
    if (auto saved = save_tokens(); !saved) fmt::print(stderr, "fakeworld: {}\n", saved.error());
  }

  // A token answer; called with the lock held.
  nlohmann::json issue(std::optional<std::string> keep_refresh) {
    nlohmann::json body;
    // A configured access token is handed out on every exchange; otherwise each answer gets a
    // fresh one.
    std::string access = config.access_token.value_or(random_token("at-"));
    access_tokens.insert(access);
    body["access_token"] = access;
    body["token_type"] = "Bearer";
    if (config.expires_in) body["expires_in"] = *config.expires_in;
    // A refresh exchange without rotation adds no refresh token and keeps the old one. Otherwise,
    // when refresh tokens are enabled, a new one is minted, the old one is erased when rotating,
    // and the set is saved. When they are disabled, no refresh token is issued and the old one
    // stays valid.
    if (keep_refresh && !config.rotate_refresh_tokens) {
      // The old refresh token stays valid; the answer carries none.
    } else if (config.refresh_tokens) {
      std::string refresh = random_token("rt-");
      refresh_tokens.insert(refresh);
      body["refresh_token"] = refresh;
      if (keep_refresh) refresh_tokens.erase(*keep_refresh);
      save_tokens_or_tell();
    }
    if (config.claims) {
      // The id_token is an unsigned JWT: an "alg none" header, the claims as payload and an empty
      // signature, hence the trailing dot.
      std::string header = core::base64::encode_url(R"({"alg":"none","typ":"JWT"})");
      body["id_token"] = header + "." + core::base64::encode_url(config.claims->dump()) + ".";
    }
    return body;
  }

  void authorize(const httplib::Request& req, httplib::Response& res) {
    auto param = [&](const char* key) { return req.get_param_value(key); };
    std::lock_guard lock(mu);
    const std::string redirect_uri = param("redirect_uri");
    // A configured redirect address must match exactly; without one, any loopback http address is
    // accepted.
    bool redirect_ok = config.redirect_uri ? redirect_uri == *config.redirect_uri : is_loopback_http(redirect_uri);
    // A bad client or redirect address is shown to the user, never redirected.
    if (!redirect_ok || (!config.client_id.empty() && param("client_id") != config.client_id)) {
      res.status = 400;
      res.set_content("unknown client or redirect address", "text/plain");
      return;
    }
    const std::string state = param("state");
    std::string target = redirect_uri;
    if (config.authorize == AuthorizeMode::WrongPath) {
      auto q = target.find('?');
      target.insert(q == std::string::npos ? target.size() : q, "/elsewhere");
    }
    // Extends an existing query with "&" rather than starting a second one.
    target += target.find('?') == std::string::npos ? '?' : '&';
    // Checks run in order: response type, then PKCE, then the Deny mode; only when all pass is a
    // code minted. Each outcome, error or code, goes back as a 302.
    if (param("response_type") != "code") {
      target += "error=unsupported_response_type&state=" + query_encode(state);
    } else if (param("code_challenge_method") != "S256" || param("code_challenge").empty()) {
      target += "error=invalid_request&error_description=" + query_encode("PKCE with S256 is required") +
                "&state=" + query_encode(state);
    } else if (config.authorize == AuthorizeMode::Deny) {
      target += "error=access_denied&error_description=" + query_encode("The user declined") +
                "&state=" + query_encode(state);
    } else {
      std::string code = random_token("code-");
      // The grant keeps the challenge and redirect address that the token step checks.
      codes[code] = Grant{param("code_challenge"), redirect_uri, param("client_id")};
      // WrongState prefixes "not-" to the state, so a client that compares states must reject the
      // answer.
      std::string sent_state = config.authorize == AuthorizeMode::WrongState ? "not-" + state : state;
      target += "code=" + query_encode(code) + "&state=" + query_encode(sent_state);
    }
    res.status = 302;
    res.set_header("Location", target);
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    auto param = [&](const char* key) { return req.get_param_value(key); };
    std::lock_guard lock(mu);
    // With no configured client id any client is accepted; the check comes before the grant type
    // is looked at.
    if (!config.client_id.empty() && param("client_id") != config.client_id) {
      return oauth_error(res, 401, "invalid_client", "unknown client");
    }
    const std::string grant = param("grant_type");
    if (grant == "authorization_code") {
      auto it = codes.find(param("code"));
      if (it == codes.end()) return oauth_error(res, 400, "invalid_grant", "unknown or used code");
      State::Grant g = it->second;
      // The code is consumed before the checks below, so retrying the same code after a wrong
      // verifier or redirect gets "unknown or used code".
      codes.erase(it);
      if (param("redirect_uri") != g.redirect_uri) {
        return oauth_error(res, 400, "invalid_grant", "redirect_uri differs from the authorize request");
      }
      // S256 verification: the URL-safe base64 of the verifier's SHA-256 digest must equal the
      // stored challenge.
      std::string challenge = core::base64::encode_url(core::digest_bytes(core::DigestAlgorithm::sha256, param("code_verifier")));
      if (challenge != g.challenge) return oauth_error(res, 400, "invalid_grant", "PKCE verification failed");
      // Both counters count only successful exchanges.
      ++code_exchanges;
      return json_answer(res, 200, issue(std::nullopt));
    }
    if (grant == "refresh_token") {
      std::string refresh = param("refresh_token");
      // Only tokens in the current set are accepted; rotation or revoke_refresh_tokens removes
      // them.
      if (!refresh_tokens.contains(refresh)) return oauth_error(res, 400, "invalid_grant", "refresh token is not valid");
      ++refresh_exchanges;
      return json_answer(res, 200, issue(refresh));
    }
    oauth_error(res, 400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
  }
};

// Absent keys keep OAuthProviderConfig's defaults; an unknown key or mode is refused, and null
// clears expiresIn, claims and accessToken.
std::expected<OAuthProviderConfig, std::string> parse_oauth_config(const nlohmann::json& section) {
  if (!section.is_object()) return std::unexpected("\"oauth\" must be an object");
  OAuthProviderConfig c;
  try {
    for (const auto& [key, value] : section.items()) {
      if (key == "authorizePath") {
        c.authorize_path = value.get<std::string>();
      } else if (key == "tokenPath") {
        c.token_path = value.get<std::string>();
      } else if (key == "clientId") {
        c.client_id = value.get<std::string>();
      } else if (key == "redirectUri") {
        c.redirect_uri = value.get<std::string>();
      } else if (key == "expiresIn") {
        c.expires_in = value.is_null() ? std::nullopt : std::optional(value.get<std::uint64_t>());
      } else if (key == "refreshTokens") {
        c.refresh_tokens = value.get<bool>();
      } else if (key == "rotateRefreshTokens") {
        c.rotate_refresh_tokens = value.get<bool>();
      } else if (key == "claims") {
        c.claims = value.is_null() ? std::nullopt : std::optional(value);
      } else if (key == "accessToken") {
        c.access_token = value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
      } else if (key == "authorize") {
        std::string mode = value.get<std::string>();
        if (mode == "redirect") c.authorize = AuthorizeMode::Redirect;
        else if (mode == "deny") c.authorize = AuthorizeMode::Deny;
        else if (mode == "wrongState") c.authorize = AuthorizeMode::WrongState;
        else if (mode == "wrongPath") c.authorize = AuthorizeMode::WrongPath;
        else return std::unexpected(fmt::format("\"oauth.authorize\": unknown mode \"{}\"", mode));
      } else {
        return std::unexpected(fmt::format("unknown key \"{}\" in \"oauth\"", key));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    // Wrong value types thrown by get<> end up here as an error message.
    return std::unexpected(fmt::format("\"oauth\": {}", e.what()));
  }
  return c;
}

OAuthProvider::OAuthProvider(World& world, OAuthProviderConfig config)
    : world_(world), state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  // The handlers capture the shared State, so it lives as long as any registered handler.
  world.handle("GET", state_->config.authorize_path,
               [s = state_](const httplib::Request& req, httplib::Response& res) { s->authorize(req, res); });
  world.handle("POST", state_->config.token_path,
               [s = state_](const httplib::Request& req, httplib::Response& res) { s->token(req, res); });
}

OAuthProvider::~OAuthProvider() = default;

std::string OAuthProvider::authorize_url() const { return world_.url(state_->config.authorize_path); }
std::string OAuthProvider::token_url() const { return world_.url(state_->config.token_path); }

void OAuthProvider::set_authorize_mode(AuthorizeMode mode) {
  std::lock_guard lock(state_->mu);
  state_->config.authorize = mode;
}

void OAuthProvider::set_expires_in(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(state_->mu);
  state_->config.expires_in = seconds;
}

void OAuthProvider::set_refresh_tokens(bool issue, bool rotate) {
  std::lock_guard lock(state_->mu);
  state_->config.refresh_tokens = issue;
  state_->config.rotate_refresh_tokens = rotate;
}

void OAuthProvider::set_claims(std::optional<nlohmann::json> claims) {
  std::lock_guard lock(state_->mu);
  state_->config.claims = std::move(claims);
}

// Persists the now empty list, so a world restarted on the same file also rejects the old tokens.
void OAuthProvider::revoke_refresh_tokens() {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens.clear();
  state_->save_tokens_or_tell();
}

// Mints a valid refresh token without the authorize flow, for starting from a signed-in session.
std::string OAuthProvider::issue_refresh_token() {
  std::lock_guard lock(state_->mu);
  std::string token = random_token("rt-");
  state_->refresh_tokens.insert(token);
  state_->save_tokens_or_tell();
  return token;
}

std::expected<void, std::string> OAuthProvider::keep_refresh_tokens_in(const std::filesystem::path& file) {
  std::set<std::string> kept;
  bool found = false;
  std::error_code ec;
  // A missing file means a fresh start; any other error reading its size is reported.
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec) {
    // The world's own file, still read with a bound.
    if (size > 16 * 1024 * 1024) return std::unexpected(fmt::format("{} is larger than a token list can be", file.string()));
    auto text = core::read_file(file);
    if (!text) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error().message));
    // With exceptions turned off, bad JSON yields a discarded value, and at() on it throws into
    // the handler below, just like a missing key or a non-string entry.
    auto state = nlohmann::json::parse(*text, nullptr, false);
    try {
      for (const auto& t : state.at("refreshTokens")) kept.insert(t.get<std::string>());
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("{} holds no refresh tokens the world can read ({}); remove it to start afresh",
                                         file.string(), e.what()));
    }
    found = true;
  } else if (ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("cannot read {}: {}", file.string(), ec.message()));
  }
  // The lock is taken only after the file is read.
  std::lock_guard lock(state_->mu);
  // Loaded tokens are merged with those already held, not substituted for them.
  if (found) state_->refresh_tokens.insert(kept.begin(), kept.end());
  state_->tokens_file = file;
  // Clearing the remembered text forces save_tokens to write the file at once, even when it
  // already holds the same text.
  state_->saved_tokens.clear();
  auto saved = state_->save_tokens();
  // When the first write fails the file is dropped and tokens stay in memory only, though the
  // merged tokens remain.
  if (!saved) state_->tokens_file.clear();
  return saved;
}

std::size_t OAuthProvider::code_exchanges() const {
  std::lock_guard lock(state_->mu);
  return state_->code_exchanges;
}

std::size_t OAuthProvider::refresh_exchanges() const {
  std::lock_guard lock(state_->mu);
  return state_->refresh_exchanges;
}

bool OAuthProvider::issued_access_token(std::string_view token) const {
  std::lock_guard lock(state_->mu);
  return state_->access_tokens.contains(std::string(token));
}

}  // namespace fakeworld
