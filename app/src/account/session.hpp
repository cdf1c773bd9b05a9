// Keeping the signed-in session alive: restore at start (the stored session
// of the active provider, checked against the backend and refreshed when
// due), refresh on the page's demand (one exchange per stale token), and
// sign-out.
//
// Only an explicit invalid_grant, a missing refresh token or a corrupt stored
// entry ends a session without the user's action; network trouble keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/credential_store.hpp"
#include "account/oauth.hpp"
#include "account/session_state.hpp"
#include "core/http.hpp"
#include "shell/config.hpp"

namespace account {

struct SessionSettings {
  OAuthTimeouts oauth;
  // The account check of a restored session.
  std::chrono::milliseconds account_check{8'000};
};

struct SessionContext {
  const shell::AppConfig& config;
  const core::HttpClient& client;
  SessionState& session_state;
  const CredentialContext& credentials;
  SessionSettings settings = {};
};

// How a refresh-token exchange ended.
struct Exchange {
  enum class Kind {
    Refreshed,   // new tokens, now in memory and (if it could be written) in the store
    Ended,       // the provider no longer accepts the session
    Superseded,  // a sign-in or sign-out changed the session meanwhile; nothing was written
  };
  Kind kind = Kind::Ended;
  StoredTokens tokens;             // Refreshed only
  std::uint64_t generation = 0;    // the session's generation after a Refreshed
};

// Trades the session's refresh token for new tokens. `generation` is the
// session generation the tokens were read at: the new tokens are put into
// memory and the store only while it is still current. Errors are texts
// ("refresh request failed: ...", "refresh refused (...) without invalid_grant", ...).
// The caller holds the refresh gate.
std::expected<Exchange, std::string> exchange_refresh_token(const shell::AuthProvider& provider,
                                                            const StoredTokens& tokens, std::uint64_t generation,
                                                            const SessionContext& context);

// The session of the active provider at start, or none (null to the page).
std::expected<std::optional<SessionView>, std::string> restore_session(const SessionContext& context);

// A fresh session for `provider_id`. With `stale_token`, a session whose
// access token already differs (another caller refreshed) is answered as it is.
std::expected<std::optional<SessionView>, std::string> refresh_session(std::string_view provider_id,
                                                                       const std::optional<std::string>& stale_token,
                                                                       const SessionContext& context);

// Ends the session: memory, the tunnel (through `stop_tunnel`, with the reason
// "signout") and the provider's stored entry. Only the store can fail.
std::expected<void, std::string> sign_out(std::string_view provider_id, SessionState& session_state,
                                          const CredentialContext& credentials,
                                          const std::function<void(std::string reason)>& stop_tunnel);

}  // namespace account
