// The signed-in session: the tokens as the credential store keeps them, the
// in-memory copy with its refresh gate, and the record the page receives.
// Token values never go into a log line or an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/fair_lock.hpp"
#include "core/json.hpp"

namespace account {

// The sign-in tokens of one provider. Stored as compact JSON with every key
// present (null where there is no value), in this order.
struct StoredTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;  // always written as null
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::string display_name;
};

// The session as the page sees it.
struct SessionView {
  std::string provider_id;
  std::string display_name;
  std::string token;
  std::optional<std::uint64_t> expires_at;
};

// Access tokens are refreshed this long before they expire.
inline constexpr std::uint64_t kRefreshWindowSeconds = 300;

// True when the access token has a known expiry within the refresh window
// of `now` (Unix seconds). A token without an expiry is never due by time.
bool due_for_refresh(const StoredTokens& tokens, std::uint64_t now);

std::string stored_tokens_to_json(const StoredTokens& tokens);
// The reader's message on failure (it names the field or the position, never a value).
std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text);

SessionView session_view_from_tokens(std::string provider_id, const StoredTokens& tokens);
nlohmann::ordered_json session_view_to_json(const SessionView& view);

// The in-memory session as one consistent copy.
struct CurrentSession {
  std::string provider_id;
  StoredTokens tokens;
  std::uint64_t generation = 0;
};

class SessionState {
 public:
  // Held by a refresh for its whole exchange, so refreshes run one at a time.
  core::FairLock refresh_gate;

  // Held while a session is put into memory and written to (or deleted from)
  // the credential store, so that of two writers the later one is also the
  // one the store keeps. Never held across a network call.
  std::mutex persist_mu;

  std::optional<StoredTokens> current_session_tokens() const;
  // Keeps a copy without the id token; the provider stays as it was.
  void set_session_tokens(const StoredTokens& tokens);
  void clear_session();

  // Every change of the session moves the generation on, so work that read
  // the session earlier (a refresh, a restore) can tell it was overtaken by
  // a sign-in or a sign-out before it writes anything back.
  std::uint64_t generation() const;
  std::optional<CurrentSession> current_session() const;
  // Replaces the session with one of `provider_id`; gives the new generation.
  std::uint64_t set_session(std::string provider_id, const StoredTokens& tokens);
  // The same, only when the generation is still `expected`; none otherwise.
  std::optional<std::uint64_t> set_session_if(std::uint64_t expected, std::string provider_id,
                                               const StoredTokens& tokens);
  // Empties the session when the generation is still `expected`.
  bool clear_session_if(std::uint64_t expected);

 private:
  mutable std::mutex mu_;
  std::optional<StoredTokens> current_;
  std::string provider_id_;
  std::uint64_t generation_ = 0;
};

}  // namespace account

namespace core::json {

template <>
struct Record<account::StoredTokens> {
  using T = account::StoredTokens;
  static constexpr std::string_view name = "struct StoredTokens";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      required("access_token", &T::access_token), optional("refresh_token", &T::refresh_token),
      optional("id_token", &T::id_token), optional("expires_at", &T::expires_at),
      required("display_name", &T::display_name));
};

template <>
struct Record<account::SessionView> {
  using T = account::SessionView;
  static constexpr std::string_view name = "struct SessionView";
  static constexpr auto fields =
      std::make_tuple(required("providerId", &T::provider_id), required("displayName", &T::display_name),
                      required("token", &T::token), optional("expiresAt", &T::expires_at));
};

}  // namespace core::json
