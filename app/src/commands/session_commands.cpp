// The sign-in and session commands: the account module's flow with the
// page's arguments, the shared state and the credential store of this run.
#include "account/session.hpp"
#include "account/sign_in.hpp"
#include "commands/bodies.hpp"
#include "platform/credential_store.hpp"
#include "shell/app_context.hpp"
#include "shell/scrubber.hpp"
#include "tunnel/tunnel_state.hpp"

namespace commands::bodies {

namespace {

// These helpers fetch shared state by the key the Call looks it up under: "config", "client" and
// "sessionState".
const shell::AppConfig& config(Call& call) { return call.state<shell::AppConfig>("config"); }
core::HttpClient& client(Call& call) { return call.state<core::HttpClient>("client"); }
account::SessionState& session_state(Call& call) { return call.state<account::SessionState>("sessionState"); }

// The provider's display name (often the e-mail) is the player's own: every
// later report scrubs it.
Outcome view_answer(const account::SessionView& view) {
  // The name is remembered before serialising, so any report made after this answer already scrubs
  // it.
  shell::remember_player_name(view.display_name);
  return account::session_view_to_json(view);
}

// Three cases: an error text becomes a failure, no session becomes JSON null, and a view becomes
// the answer with the name remembered.
Outcome view_or_null(std::expected<std::optional<account::SessionView>, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  if (!*result) return Json(nullptr);
  return view_answer(**result);
}

}  // namespace

account::CredentialContext credential_context(shell::App& app) {
  // The CredentialStore may be unregistered; then try_get's null pointer is what
  // account::credential_context receives.
  return account::credential_context(app.state.try_get<platform::CredentialStore>().get(), shell::app_identifier(app),
                                     app.shell.app_data_dir());
}

Outcome begin_sign_in(Call& call, const Services& svc) {
  // Without an opener, the call fails with the browser-open error before touching any sign-in or
  // session state.
  if (!svc.opener) return fail(account::browser_open_error("no URL opener"));
  const account::CredentialContext credentials = credential_context(call.app());
  account::SignInContext context{config(call), client(call), call.state<account::SignInState>("signInState"),
                                 session_state(call), credentials, *svc.opener};
  auto view = account::begin_sign_in(call.arg<std::string>("providerId"), context);
  if (!view) return fail(std::move(view.error()));
  return view_answer(*view);
}

Outcome restore_session(Call& call) {
  const account::CredentialContext credentials = credential_context(call.app());
  return view_or_null(account::restore_session({config(call), client(call), session_state(call), credentials}));
}

Outcome refresh_session(Call& call) {
  const account::CredentialContext credentials = credential_context(call.app());
  // staleToken is optional and is handed to the account module as given.
  return view_or_null(account::refresh_session(call.arg<std::string>("providerId"), call.optional_string("staleToken"),
                                               {config(call), client(call), session_state(call), credentials}));
}

Outcome sign_out(Call& call) {
  auto& tunnel = call.state<tunnel::TunnelState>("tunnel");
  // The sign-out stops the tunnel through this callback with the given reason. After that,
  // restart_tunnel finds no tokens and does not restart it.
  auto signed_out = account::sign_out(call.arg<std::string>("providerId"), session_state(call),
                                      credential_context(call.app()),
                                      [&tunnel](std::string reason) { tunnel::tunnel_stop(tunnel, std::move(reason)); });
  if (!signed_out) return fail(std::move(signed_out.error()));
  return Json(nullptr);
}

}  // namespace commands::bodies
