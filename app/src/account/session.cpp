#include "account/session.hpp"

#include <variant>

#include <fmt/format.h>

#include "account/account_status.hpp"
#include "account/api_client.hpp"
#include "account/sign_in.hpp"
#include "core/http_status.hpp"
#include "core/json_node.hpp"
#include "core/logger.hpp"

namespace account {

namespace {

bool due_now(const StoredTokens& tokens) { return due_for_refresh(tokens, unix_now_secs()); }

bool is_invalid_grant(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc || doc->kind != core::json::Kind::Object) return false;
  const core::json::Node* error = doc->find("error");
  return error && error->kind == core::json::Kind::String && error->string == "invalid_grant";
}

// The in-memory session when it belongs to the provider. A session set
// without a provider (by set_session_tokens) is taken to be the caller's.
std::optional<CurrentSession> session_of(const SessionState& state, std::string_view provider_id) {
  auto current = state.current_session();
  if (!current || (!current->provider_id.empty() && current->provider_id != provider_id)) return std::nullopt;
  return current;
}

std::optional<SessionView> view_of_current(const SessionState& state, std::string_view provider_id) {
  auto current = session_of(state, provider_id);
  if (!current) return std::nullopt;
  return session_view_from_tokens(std::string(provider_id), current->tokens);
}

// Deletes the provider's entry unless a sign-in or sign-out came in between;
// false when one did.
bool clear_store_if_current(const SessionContext& ctx, std::string_view provider_id, std::uint64_t generation) {
  std::lock_guard persist(ctx.session_state.persist_mu);
  if (ctx.session_state.generation() != generation) return false;
  (void)clear_stored_tokens(ctx.credentials, provider_id);
  return true;
}

}  // namespace

std::expected<Exchange, std::string> exchange_refresh_token(const shell::AuthProvider& provider,
                                                            const StoredTokens& tokens, std::uint64_t generation,
                                                            const SessionContext& ctx) {
  if (!tokens.refresh_token) return Exchange{Exchange::Kind::Ended, {}, 0};

  // The status decides first; only a refusal that may say invalid_grant and
  // a success need their body, and a body that breaks off is judged by that.
  auto answer = send_for_answer(ctx.client, refresh_request(provider, *tokens.refresh_token, ctx.settings.oauth.refresh),
                                [](int status) { return status == 400 || status == 401 || (status >= 200 && status < 300); });
  if (!answer) return std::unexpected(fmt::format("refresh request failed: {}", answer.error().text()));
  if (answer->status == 400 || answer->status == 401) {
    if (is_invalid_grant(refused_body_text(*answer))) {
      core::log_info(kCommandsLogTarget,
                     "session ended: hub rejected the refresh token (invalid_grant), asking for sign-in");
      return Exchange{Exchange::Kind::Ended, {}, 0};
    }
    return std::unexpected(
        fmt::format("refresh refused ({}) without invalid_grant", core::status_text(answer->status)));
  }
  if (!answer->is_success()) return std::unexpected(fmt::format("refresh failed ({})", core::status_text(answer->status)));
  auto response = parse_token_response(*answer);
  if (!response) return std::unexpected(fmt::format("failed to parse refresh response: {}", response.error()));

  StoredTokens fresh;
  fresh.access_token = response->access_token;
  fresh.refresh_token = response->refresh_token ? response->refresh_token : tokens.refresh_token;
  fresh.expires_at = response->expires_in ? std::optional(unix_now_secs() + *response->expires_in) : std::nullopt;
  fresh.display_name = display_name_from_id_token(response->id_token).value_or(tokens.display_name);

  std::lock_guard persist(ctx.session_state.persist_mu);
  // A sign-out or a new sign-in while the request was out wins: these
  // tokens belong to a session that is gone.
  auto generation_now = ctx.session_state.set_session_if(generation, provider.id, fresh);
  if (!generation_now) return Exchange{Exchange::Kind::Superseded, {}, 0};
  if (auto stored = store_tokens(ctx.credentials, provider.id, fresh); !stored) {
    core::log_warn(kCommandsLogTarget, "refreshed session could not be persisted: {}", stored.error());
  }
  return Exchange{Exchange::Kind::Refreshed, std::move(fresh), *generation_now};
}

namespace {

// Where a restore stands after one exchange: going on with these tokens, or
// ended with its answer.
struct RestoreGoing {
  StoredTokens tokens;
  std::uint64_t generation = 0;
};
struct RestoreEnded {
  std::optional<SessionView> answer;
};
using RestoreStep = std::variant<RestoreGoing, RestoreEnded>;

// One exchange under the gate. An error keeps the tokens (and logs `warning`);
// the provider's refusal ends the restore.
RestoreStep restore_exchange(const SessionContext& ctx, const shell::AuthProvider& provider, RestoreGoing going,
                             std::string_view warning) {
  auto gate = ctx.session_state.refresh_gate.lock();
  auto outcome = exchange_refresh_token(provider, going.tokens, going.generation, ctx);
  if (!outcome) {
    core::log_warn(kCommandsLogTarget, "{}: {}", warning, outcome.error());
    return going;
  }
  switch (outcome->kind) {
    case Exchange::Kind::Refreshed:
      return RestoreGoing{std::move(outcome->tokens), outcome->generation};
    case Exchange::Kind::Ended:
      if (clear_store_if_current(ctx, provider.id, going.generation)) return RestoreEnded{};
      return RestoreEnded{view_of_current(ctx.session_state, provider.id)};
    case Exchange::Kind::Superseded:
      break;
  }
  return RestoreEnded{view_of_current(ctx.session_state, provider.id)};
}

}  // namespace

std::expected<std::optional<SessionView>, std::string> restore_session(const SessionContext& ctx) {
  const shell::AuthProvider* provider = find_provider(ctx.config, ctx.config.auth.active_provider);
  if (!provider) return std::unexpected(std::string("no active auth provider configured"));
  SessionState& state = ctx.session_state;

  std::uint64_t generation = state.generation();
  auto loaded = load_stored_tokens(ctx.credentials, provider->id);
  if (!loaded) {
    core::log_warn(kCommandsLogTarget, "could not restore session, falling back to sign-in: {}", loaded.error().message);
    // Only an entry that was read and found broken is deleted; a store that
    // cannot be reached right now may well hold a good session.
    if (loaded.error().corrupt) clear_store_if_current(ctx, provider->id, generation);
    return std::optional<SessionView>{};
  }
  if (!*loaded) return std::optional<SessionView>{};
  RestoreGoing going{std::move(**loaded), generation};

  if (due_now(going.tokens)) {
    auto step = restore_exchange(ctx, *provider, std::move(going), "could not refresh session at startup, keeping it");
    if (auto* ended = std::get_if<RestoreEnded>(&step)) return std::move(ended->answer);
    going = std::get<RestoreGoing>(std::move(step));
  }

  // Without a configured account path the check is skipped.
  if (auto me_path = account_me_path(ctx.config)) {
    core::HttpRequest check = api_request(core::HttpMethod::Get, api_url(ctx.config.backend.api_base_url, *me_path),
                                          going.tokens.access_token);
    check.timeout = ctx.settings.account_check;
    // Only the status counts; the body is never read.
    auto answer = send_for_answer(ctx.client, check, [](int) { return false; });
    // No answer, or any status but these two: the session stands.
    if (answer && (answer->status == 401 || answer->status == 403)) {
      auto step =
          restore_exchange(ctx, *provider, std::move(going), "token rejected and refresh unavailable, keeping session");
      if (auto* ended = std::get_if<RestoreEnded>(&step)) return std::move(ended->answer);
      going = std::get<RestoreGoing>(std::move(step));
    }
  }

  std::lock_guard persist(state.persist_mu);
  if (!state.set_session_if(going.generation, provider->id, going.tokens)) return view_of_current(state, provider->id);
  return std::optional(session_view_from_tokens(provider->id, going.tokens));
}

std::expected<std::optional<SessionView>, std::string> refresh_session(std::string_view provider_id,
                                                                       const std::optional<std::string>& stale_token,
                                                                       const SessionContext& ctx) {
  const shell::AuthProvider* provider = find_provider(ctx.config, provider_id);
  if (!provider) return std::unexpected(fmt::format("unknown auth provider: {}", provider_id));
  SessionState& state = ctx.session_state;
  auto gate = state.refresh_gate.lock();

  // The in-memory session counts only when it is this provider's: another
  // provider's refresh token is never sent here.
  std::uint64_t generation = state.generation();
  StoredTokens tokens;
  bool in_memory = false;
  if (auto current = session_of(state, provider->id)) {
    tokens = std::move(current->tokens);
    generation = current->generation;
    in_memory = true;
  } else {
    auto loaded = load_stored_tokens(ctx.credentials, provider->id);
    if (!loaded || !*loaded) return std::optional<SessionView>{};
    tokens = std::move(**loaded);
  }

  if (stale_token && *stale_token != tokens.access_token && !due_now(tokens)) {
    return std::optional(session_view_from_tokens(provider->id, tokens));
  }

  auto outcome = exchange_refresh_token(*provider, tokens, generation, ctx);
  if (!outcome) return std::unexpected(outcome.error());
  switch (outcome->kind) {
    case Exchange::Kind::Refreshed:
      return std::optional(session_view_from_tokens(provider->id, outcome->tokens));
    case Exchange::Kind::Superseded:
      return view_of_current(state, provider->id);
    case Exchange::Kind::Ended: {
      std::lock_guard persist(state.persist_mu);
      bool still_current = in_memory ? state.clear_session_if(generation) : state.generation() == generation;
      // A session that replaced this one meanwhile is not the one that ended.
      if (!still_current) return view_of_current(state, provider->id);
      (void)clear_stored_tokens(ctx.credentials, provider->id);
      return std::optional<SessionView>{};
    }
  }
  return std::optional<SessionView>{};
}

std::expected<void, std::string> sign_out(std::string_view provider_id, SessionState& session_state,
                                          const CredentialContext& credentials,
                                          const std::function<void(std::string reason)>& stop_tunnel) {
  core::log_info(kCommandsLogTarget, "session ended: explicit sign out");
  {
    std::lock_guard persist(session_state.persist_mu);
    session_state.clear_session();
  }
  if (stop_tunnel) stop_tunnel("signout");
  return clear_stored_tokens(credentials, provider_id);
}

}  // namespace account
