// The account commands: the backend calls of the account module with the
// page's arguments, answered in the page's shapes. The ten ApiError
// commands reject with the error object, the others with its text.
#include "account/account_profile.hpp"
#include "account/account_status.hpp"
#include "account/inventory.hpp"
#include "account/skin_export.hpp"
#include "account/skins.hpp"
#include "account/username.hpp"
#include "account/web_links.hpp"
#include "commands/bodies.hpp"
#include "shell/scrubber.hpp"

namespace commands::bodies {

namespace {

// Arguments and state are looked up by name in the call; the state names used here are "client"
// and "config".
const std::string& arg(Call& call, std::string_view key) { return call.arg<std::string>(key); }
core::HttpClient& client(Call& call) { return call.state<core::HttpClient>("client"); }
const shell::AppConfig& config(Call& call) { return call.state<shell::AppConfig>("config"); }

// The page receives the whole error object as JSON, where fail gives it only a text.
std::unexpected<Failure> api_failure(const account::ApiError& error) {
  return std::unexpected(Failure{Json(account::api_error_to_json(error))});
}

// to_json runs only on success, so a failed call never reaches code that records the player's
// name.
template <class T, class ToJson>
Outcome api_answer(const std::expected<T, account::ApiError>& result, ToJson to_json) {
  if (!result) return api_failure(result.error());
  return to_json(*result);
}

// The result is taken by value so its error text can be moved into fail.
template <class T, class ToJson>
Outcome text_answer(std::expected<T, std::string> result, ToJson to_json) {
  if (!result) return fail(std::move(result.error()));
  return to_json(*result);
}

}  // namespace

Outcome check_username(Call& call) {
  return api_answer(account::check_username(client(call), config(call), arg(call, "token"), arg(call, "name"),
                                            arg(call, "lang")),
                    account::username_check_to_json);
}

// The in-game name is the player's own: every later report scrubs it.
void remember_username(const Json& profile) {
  // The name is recorded only when "username" holds a string; a null or missing value changes
  // nothing.
  if (auto it = profile.find("username"); it != profile.end() && it->is_string())
    shell::remember_player_name(it->get<std::string>());
}

Outcome claim_username(Call& call) {
  return api_answer(account::claim_username(client(call), config(call), arg(call, "token"), arg(call, "name"),
                                            arg(call, "lang")),
                    [&call](const account::AccountProfile& profile) {
                      // When the backend's profile carries no username, the name the page asked
                      // for is recorded instead. Example: claiming "Bat" with a null username in
                      // the reply records "Bat". The name is recorded before the profile is
                      // returned.
                      shell::remember_player_name(profile.username.value_or(arg(call, "name")));
                      return account::account_profile_to_json(profile);
                    });
}

Outcome accept_legal(Call& call) {
  return api_answer(account::accept_legal(client(call), config(call), arg(call, "token"), arg(call, "tosVersion")),
                    account::account_profile_to_json);
}

Outcome get_account_profile(Call& call) {
  return api_answer(account::get_account_profile(client(call), config(call), arg(call, "token")),
                    [](const Json& profile) {
                      // The profile is raw JSON. A non-object is answered unchanged without
                      // recording a name.
                      if (profile.is_object()) remember_username(profile);
                      return profile;
                    });
}

// Success answers null; both page commands reject with the error object.
Outcome open_username_page(Call& call, const Services& svc) {
  auto opened = account::open_username_page(client(call), config(call), *svc.opener, arg(call, "token"));
  if (!opened) return api_failure(opened.error());
  return Json(nullptr);
}

Outcome open_market_page(Call& call, const Services& svc) {
  auto opened = account::open_market_page(client(call), config(call), *svc.opener, arg(call, "token"));
  if (!opened) return api_failure(opened.error());
  return Json(nullptr);
}

Outcome get_account_status(Call& call) {
  // Status, skin and upload failures are plain texts, so these commands reject with text.
  return text_answer(account::get_account_status(client(call), config(call), arg(call, "token")),
                     account::account_status_to_json);
}

Outcome get_skin(Call& call) {
  return text_answer(account::get_skin(client(call), config(call), arg(call, "token")),
                     account::skin_with_image_to_json);
}

Outcome upload_skin(Call& call) {
  return text_answer(account::upload_skin(client(call), config(call), arg(call, "token"), arg(call, "imageBase64"),
                                          arg(call, "variant")),
                     account::skin_info_to_json);
}

Outcome get_entitlements(Call& call) {
  // The inventory is passed through as JSON without being reshaped.
  return api_answer(account::get_entitlements(client(call), config(call), arg(call, "token"), arg(call, "lang")),
                    [](const nlohmann::json& inventory) { return Json(inventory); });
}

Outcome put_loadout(Call& call) {
  // The loadout argument is read as a typed Loadout, not as a string.
  return api_answer(account::put_loadout(client(call), config(call), arg(call, "token"), arg(call, "lang"),
                                         call.arg<Loadout>("loadout")),
                    [](const nlohmann::json& inventory) { return Json(inventory); });
}

Outcome export_skin_png(Call& call, const Services& svc) {
  // The folder comes from the services rather than from the process environment. A failure to find
  // it rejects with text before anything is decoded or written.
  auto folder = svc.downloads_dir();
  if (!folder) return fail(std::move(folder.error()));
  return text_answer(account::export_skin_png_to(*folder, arg(call, "imageBase64")),
                     [](const std::string& path) { return Json(path); });
}

}  // namespace commands::bodies
