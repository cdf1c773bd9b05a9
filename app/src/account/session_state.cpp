/*
 * Implements the token record helpers and the mutex-guarded in-memory session. Every method that
 * changes the session takes mu_, updates current_ and provider_id_ together and advances
 * generation_. The _if variants compare against a generation the caller read earlier and do
 * nothing once it has moved, so a refresh overtaken by a sign-in or sign-out drops its result.
 * Parse errors pass through a filter that hides quoted string values.
 */
#include "account/session_state.hpp"

#include <utility>

namespace account {

bool due_for_refresh(const StoredTokens& tokens, std::uint64_t now) {
  // Example: with expires_at 1000 the token is due from now 700 on (1000 - 300).
  if (!tokens.expires_at) return false;
  // An expiry inside the first window would wrap around below zero.
  return *tokens.expires_at <= kRefreshWindowSeconds || now >= *tokens.expires_at - kRefreshWindowSeconds;
}

std::string stored_tokens_to_json(const StoredTokens& tokens) { return core::json::encode(tokens).dump(); }

namespace {

// The reader quotes a string it found where another type belonged; in a
// corrupt entry that string may be a token, so only its type is kept.
std::string without_string_values(std::string message) {
  constexpr std::string_view kFound = "invalid type: string \"";
  constexpr std::string_view kRest = "\", expected ";
  const auto start = message.find(kFound);
  // rfind keeps a quote-comma inside the value from cutting it short; example: invalid type:
  // string "abc", expected u64 becomes invalid type: a string, expected u64.
  const auto end = message.rfind(kRest);
  if (start == std::string::npos || end == std::string::npos || end < start + kFound.size() - 1) return message;
  return message.substr(0, start) + "invalid type: a string, expected " + message.substr(end + kRest.size());
}

}  // namespace

std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text) {
  auto tokens = core::json::decode<StoredTokens>(text);
  if (!tokens) return std::unexpected(without_string_values(std::move(tokens.error())));
  return std::move(*tokens);
}

SessionView session_view_from_tokens(std::string provider_id, const StoredTokens& tokens) {
  return SessionView{std::move(provider_id), tokens.display_name, tokens.access_token, tokens.expires_at};
}

nlohmann::ordered_json session_view_to_json(const SessionView& view) { return core::json::encode(view); }

std::optional<StoredTokens> SessionState::current_session_tokens() const {
  std::lock_guard lock(mu_);
  return current_;
}

void SessionState::set_session_tokens(const StoredTokens& tokens) {
  StoredTokens copy = tokens;
  // The copy is stripped before locking, so memory never holds an id token and the lock stays
  // short.
  copy.id_token.reset();
  std::lock_guard lock(mu_);
  current_ = std::move(copy);
  ++generation_;
}

void SessionState::clear_session() {
  std::lock_guard lock(mu_);
  current_.reset();
  provider_id_.clear();
  ++generation_;
}

std::uint64_t SessionState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<CurrentSession> SessionState::current_session() const {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  // All three fields are read under one lock, so they describe the same moment.
  return CurrentSession{provider_id_, *current_, generation_};
}

std::uint64_t SessionState::set_session(std::string provider_id, const StoredTokens& tokens) {
  StoredTokens copy = tokens;
  copy.id_token.reset();
  std::lock_guard lock(mu_);
  current_ = std::move(copy);
  provider_id_ = std::move(provider_id);
  return ++generation_;
}

std::optional<std::uint64_t> SessionState::set_session_if(std::uint64_t expected, std::string provider_id,
                                                          const StoredTokens& tokens) {
  StoredTokens copy = tokens;
  copy.id_token.reset();
  std::lock_guard lock(mu_);
  // On a mismatch the session and generation stay untouched.
  if (generation_ != expected) return std::nullopt;
  current_ = std::move(copy);
  provider_id_ = std::move(provider_id);
  return ++generation_;
}

bool SessionState::clear_session_if(std::uint64_t expected) {
  std::lock_guard lock(mu_);
  // Like set_session_if, a moved generation means a newer session that this caller must not clear.
  if (generation_ != expected) return false;
  current_.reset();
  provider_id_.clear();
  ++generation_;
  return true;
}

}  // namespace account
