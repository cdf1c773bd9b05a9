// get_config, build_info, the update commands and the error report.
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "shell/app_context.hpp"
#include "update/channel.hpp"
#include "update/update_state.hpp"

namespace commands::bodies {

Outcome get_config(Call& call) { return shell::app_config_to_json(call.state<shell::AppConfig>("config")); }

// For example, version "1.4.2" and revision "abc1234" give "v1.4.2 (abc1234)".
std::string version_text(std::string_view version, std::string_view revision) {
  return fmt::format("v{} ({})", version, revision);
}

Outcome build_info(Call&) { return Json(version_text(shell::build_version(), shell::build_revision())); }

Outcome get_update_channel(Call&) { return update::serialize_channel_status(update::channel_status_or_default()); }

// No registered UpdateState and no waiting version both answer JSON null.
Outcome pending_update(Call& call) {
  auto updates = call.app().state.try_get<update::UpdateState>();
  if (!updates) return Json(nullptr);
  auto version = update::pending_update_version(*updates);
  return version ? Json(*version) : Json(nullptr);
}

// Nothing records a manual update; the page only needs the call to succeed.
Outcome manual_update(Call&) { return Json(nullptr); }

Outcome open_download_page(Call&, const Services& svc) {
  if (auto opened = svc.opener->open_url(svc.download_page); !opened)
    return fail(fmt::format("failed to open {}: {}", svc.download_page, opened.error()));
  return Json(nullptr);
}

Outcome update_safe(Call& call) {
  auto& state = call.app().state;
  auto game = state.try_get<launch::GameState>();
  auto sign_in = state.try_get<account::SignInState>();
  auto locks = state.try_get<provision::SetupLocks>();
  // Without the shared state nothing can be shown to be idle.
  if (!game || !sign_in || !locks) return Json(false);
  // True only when the game, sign-in and setup-lock states all say nothing is in progress.
  return Json(update::is_idle_for_update(*game, *sign_in, *locks));
}

Outcome install_update_now(Call& call, const Services& svc) {
  // The hook's error text becomes the failure; success answers null.
  if (auto done = svc.install_downloaded_update(call.app()); !done) return fail(done.error());
  return Json(nullptr);
}

Outcome startup_update_check(Call& call, const Services& svc) {
  // Passed straight on: this hook has no failure case.
  return svc.startup_update_check(call.app(), call.state<shell::AppConfig>("config"));
}

Outcome apply_update(Call& call, const Services& svc) {
  auto done = svc.apply_update(call.app(), call.state<shell::AppConfig>("config"));
  if (!done) return fail(std::move(done.error()));
  // The hook's success value goes to the page as it is.
  return std::move(*done);
}

Outcome reinstall_stable(Call& call, const Services& svc) {
  auto done = svc.reinstall_stable(call.app(), call.state<shell::AppConfig>("config"));
  if (!done) return fail(std::move(done.error()));
  return std::move(*done);
}

namespace {

Outcome channel_answer(const std::expected<update::ChannelView, account::ApiError>& result) {
  // API errors travel as structured JSON in the Failure, not as a plain message through fail.
  if (!result) return std::unexpected(Failure{Json(account::api_error_to_json(result.error()))});
  return update::channel_view_to_json(*result);
}

}  // namespace

Outcome get_channel(Call& call) {
  return channel_answer(update::get_channel(call.state<core::HttpClient>("client"),
                                            call.state<shell::AppConfig>("config"), call.arg<std::string>("token")));
}

Outcome set_channel(Call& call) {
  return channel_answer(update::set_channel(call.state<core::HttpClient>("client"),
                                            call.state<shell::AppConfig>("config"), call.arg<std::string>("token"),
                                            call.arg<std::string>("channel")));
}

Outcome preview_error_report(Call& call, const Services& svc) {
  // report_sources is called on each request, so the preview uses the sources as they are now.
  auto report = shell::preview_error_report(call.arg<std::string>("errorText"), svc.report_sources());
  if (!report) return fail(report.error());
  return std::move(*report);
}

Outcome send_error_report(Call& call, const Services& svc) {
  // The report goes to the configured backend's API base address over the shared client.
  auto sent = shell::send_error_report(call.arg<std::string>("errorText"),
                                       call.state<shell::AppConfig>("config").backend.api_base_url,
                                       call.state<core::HttpClient>("client"), svc.report_sources());
  if (!sent) return fail(sent.error());
  return Json(nullptr);
}

}  // namespace commands::bodies
