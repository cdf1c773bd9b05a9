#include "account/sign_in.hpp"

#include <fmt/format.h>

#include "account/oauth_url.hpp"
#include "core/http_status.hpp"
#include "core/logger.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"

namespace account {

namespace {

constexpr std::string_view kPlaceholder = "REPLACE_WITH_";

// An OAuth error answer is a short JSON object; a gateway's error page is
// kilobytes of markup that would fill the sign-in screen and the report.
constexpr std::size_t kRefusedBodyChars = 500;

std::string refused_body_excerpt(const ApiAnswer& answer) {
  std::string text = refused_body_text(answer);
  if (core::utf8::count_chars(text) <= kRefusedBodyChars) return text;
  return core::utf8::first_chars(text, kRefusedBodyChars) + "…";
}

}  // namespace

std::expected<RedirectTarget, std::string> check_redirect_uri(const shell::AuthProvider& provider) {
  auto url = parse_url(provider.redirect_uri);
  if (!url) return std::unexpected(fmt::format("invalid redirect_uri for provider '{}': {}", provider.id, url.error()));
  if (url->host != "127.0.0.1" && url->host != "localhost") {
    return std::unexpected(
        fmt::format("redirect_uri for provider '{}' must be a loopback address, got '{}'", provider.id, url->host));
  }
  if (!url->port) return std::unexpected(fmt::format("redirect_uri for provider '{}' must include a port", provider.id));
  // The listener speaks plain HTTP; a browser sent to https would never reach it.
  if (url->scheme != "http") {
    return std::unexpected(
        fmt::format("redirect_uri for provider '{}' must use http, got '{}'", provider.id, url->scheme));
  }
  return RedirectTarget{*url->port, url->path};
}

std::expected<SessionView, std::string> begin_sign_in(std::string_view provider_id, const SignInContext& ctx) {
  const shell::AuthProvider* provider = find_provider(ctx.config, provider_id);
  if (!provider) return std::unexpected(fmt::format("unknown auth provider: {}", provider_id));
  for (const std::string* value : {&provider->authorize_url, &provider->token_url, &provider->client_id}) {
    if (value->starts_with(kPlaceholder)) {
      return std::unexpected(fmt::format(
          "auth provider '{}' isn't configured yet — launcher.config.json still has REPLACE_WITH_* placeholders for it",
          provider->id));
    }
  }
  auto redirect = check_redirect_uri(*provider);
  if (!redirect) return std::unexpected(redirect.error());

  const std::string verifier = random_alnum(kVerifierLength);
  const std::string state = random_alnum(kStateLength);
  auto address = authorize_url(*provider, state, pkce_challenge(verifier));
  if (!address) return std::unexpected(address.error());

  // Counted from here to the end, however the command ends.
  SignInWaiting counted(ctx.sign_in_state);
  core::CancelFlag cancel = renew_cancel_flag(ctx.sign_in_state);

  auto listener = start_loopback_listener(fmt::format("127.0.0.1:{}", redirect->port), ctx.settings.listener);
  if (!listener) return std::unexpected(listener.error());
  // A later sign-in may have replaced this one while the port was still
  // held: a page opened now would carry a state nobody waits for.
  if (cancel.cancelled()) return std::unexpected(std::string("sign-in cancelled"));
  if (auto opened = ctx.opener.open_url(*address); !opened) return std::unexpected(browser_open_error(opened.error()));

  auto wait = core::spawn_task(
      "oauth-redirect", [listener = std::move(*listener), state, path = redirect->path, cancel,
                         timings = ctx.settings.listener]() mutable {
        auto code = wait_for_oauth_callback(*listener, state, path, cancel, timings);
        listener.reset();  // the port is released as soon as the wait is over
        return code;
      });
  auto waited = wait.join();
  if (!waited) return std::unexpected(fmt::format("loopback listener task failed: {}", waited.error()));
  if (!*waited) return std::unexpected(waited->error());
  const std::string& code = **waited;

  auto answer = send_for_answer(ctx.client,
                                authorization_code_request(*provider, code, verifier, ctx.settings.oauth.code_exchange));
  if (!answer) return std::unexpected(fmt::format("token exchange request failed: {}", answer.error().text()));
  if (!answer->is_success()) {
    return std::unexpected(
        fmt::format("token exchange failed ({}): {}", core::status_text(answer->status), refused_body_excerpt(*answer)));
  }
  auto response = parse_token_response(*answer);
  if (!response) return std::unexpected(fmt::format("failed to parse token response: {}", response.error()));

  StoredTokens tokens;
  tokens.access_token = response->access_token;
  tokens.refresh_token = response->refresh_token;
  tokens.expires_at = response->expires_in ? std::optional(unix_now_secs() + *response->expires_in) : std::nullopt;
  tokens.display_name = display_name_from_id_token(response->id_token).value_or(provider->display_name);

  {
    // In memory first, whatever the store says; the lock keeps a refresh
    // that started earlier from writing its older tokens after these.
    std::lock_guard persist(ctx.session_state.persist_mu);
    ctx.session_state.set_session(provider->id, tokens);
    if (auto stored = store_tokens(ctx.credentials, provider->id, tokens); !stored) {
      core::log_warn(kCommandsLogTarget, "could not persist session, login will not survive a restart: {}",
                     stored.error());
    }
  }
  if (!tokens.refresh_token) {
    core::log_warn(kCommandsLogTarget, "provider issued no refresh token: this session ends when the access token expires");
  }
  return session_view_from_tokens(provider->id, tokens);
}

}  // namespace account
