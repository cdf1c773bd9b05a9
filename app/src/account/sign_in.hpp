// The sign-in command: the whole authorization code flow with PKCE in one
// call, from the provider's settings to a session in memory and in the
// credential store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "account/credential_store.hpp"
#include "account/oauth.hpp"
#include "account/redirect_listener.hpp"
#include "account/session_state.hpp"
#include "account/sign_in_state.hpp"
#include "core/http.hpp"
#include "platform/url_opener.hpp"
#include "shell/config.hpp"

namespace account {

inline constexpr std::string_view kCommandsLogTarget = "app_lib::commands";

struct SignInSettings {
  ListenerTimings listener;
  OAuthTimeouts oauth;
};

// What the command works with besides its argument.
struct SignInContext {
  const shell::AppConfig& config;
  const core::HttpClient& client;
  SignInState& sign_in_state;
  SessionState& session_state;
  const CredentialContext& credentials;
  platform::UrlOpener& opener;
  SignInSettings settings = {};
};

// The loopback redirect address of a provider, checked: "127.0.0.1" or
// "localhost" over http, with an explicit port.
struct RedirectTarget {
  unsigned port = 0;
  std::string path;
};
std::expected<RedirectTarget, std::string> check_redirect_uri(const shell::AuthProvider& provider);

// Runs the flow for the configured provider `provider_id`. A second call
// cancels the first one's wait for the browser.
std::expected<SessionView, std::string> begin_sign_in(std::string_view provider_id, const SignInContext& context);

}  // namespace account
