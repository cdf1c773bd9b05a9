// Wrappers around provisioning, the play tunnel and the account profile:
// the setup locks and the answer shapes are the dispatcher's, the work is
// the owning module's.
#include "commands/bodies.hpp"
#include "provision/setup_locks.hpp"

namespace commands::bodies {

namespace {

Outcome from(JsonResult<> result) {
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

Outcome ensure_runtime(Call& call, const Services& svc) {
  // Queues behind Play's runtime step or another check, without a time-out.
  auto guard = call.state<provision::SetupLocks>("locks").runtime_lock.lock();
  return from(svc.prepare_runtime(call.app(), call.state<core::HttpClient>("client"),
                                  call.state<shell::AppConfig>("config"), call.arg<std::string>("token")));
}

Outcome sync_mods(Call& call, const Services& svc) {
  auto guard = call.state<provision::SetupLocks>("locks").mods_lock.lock();
  return from(svc.sync_modpack(call.app(), call.state<core::HttpClient>("client"),
                               call.state<shell::AppConfig>("config"), call.arg<std::string>("token")));
}

Outcome get_graphics(Call&, const Services& svc) { return from(svc.graphics_state()); }

Outcome set_graphics(Call& call, const Services& svc) {
  return from(svc.set_graphics_blocking(call.arg<GraphicsChoice>("choice")));
}

Outcome start_play_session(Call& call, const Services& svc) {
  return from(svc.wait_for_play_tunnel(call.app(), call.state<tunnel::TunnelState>("state"),
                                       call.state<core::HttpClient>("client"), call.state<shell::AppConfig>("config"),
                                       call.arg<std::string>("token")));
}

Outcome get_account_profile(Call& call, const Services& svc) {
  auto profile = svc.fetch_account_profile(call.state<core::HttpClient>("client"),
                                           call.state<shell::AppConfig>("config"), call.arg<std::string>("token"));
  if (!profile) return std::unexpected(Failure{std::move(profile.error())});
  return std::move(*profile);
}

}  // namespace commands::bodies
