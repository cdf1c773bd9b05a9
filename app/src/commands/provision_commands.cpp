// Wrappers around provisioning and the play tunnel: the setup locks and the
// answer shapes are the dispatcher's, the work is the owning module's.
#include "commands/bodies.hpp"
#include "provision/graphics_state.hpp"
#include "provision/memory_settings.hpp"
#include "provision/setup_locks.hpp"

namespace commands::bodies {

namespace {

// `env` keeps only the address of `facts`, so the caller must keep `facts` alive while `env` is in
// use.
provision::MachineEnv machine_env(shell::App& app, platform::SystemFacts& facts) {
  provision::MachineEnv env{.app_data_dir = app_data_dir_of(app), .facts = &facts};
  return env;
}

// Turns the owning module's result into an Outcome; its error becomes a JSON string failure.
Outcome from(JsonResult<> result) {
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

Outcome ensure_runtime(Call& call, const Services& svc) {
  // Queues behind Play's runtime step or another check, without a time-out.
  auto guard = call.state<provision::SetupLocks>("locks").runtime_lock.lock();
  // The guard lives until the return, so the lock is held for the whole prepare_runtime call.
  return from(svc.prepare_runtime(call.app(), call.state<core::HttpClient>("client"),
                                  call.state<shell::AppConfig>("config"), call.arg<std::string>("token")));
}

Outcome sync_mods(Call& call, const Services& svc) {
  // Mod syncing takes mods_lock, a different member of SetupLocks from the runtime step's lock.
  auto guard = call.state<provision::SetupLocks>("locks").mods_lock.lock();
  return from(svc.sync_modpack(call.app(), call.state<core::HttpClient>("client"),
                               call.state<shell::AppConfig>("config"), call.arg<std::string>("token")));
}

// The hardware detection may take a while; these run as tasks.
Outcome get_graphics(Call& call, const Services& svc) {
  // The facts are fetched on each call and kept in a local for the duration of the body.
  auto facts = svc.system_facts();
  return core::json::encode(provision::graphics_state(machine_env(call.app(), *facts)));
}

Outcome set_graphics(Call& call, const Services& svc) {
  auto facts = svc.system_facts();
  auto state = provision::set_graphics_blocking(machine_env(call.app(), *facts), call.arg<GraphicsChoice>("choice"));
  // A failed change is answered as a text failure carrying the module's message.
  if (!state) return fail(std::move(state.error()));
  return core::json::encode(*state);
}

// The memory commands are inline: the total memory is one small file read here.
Outcome get_game_settings(Call& call, const Services& svc) {
  auto facts = svc.system_facts();
  return core::json::encode(provision::get_game_settings(machine_env(call.app(), *facts)));
}

Outcome set_game_settings(Call& call, const Services& svc) {
  auto facts = svc.system_facts();
  // The requested size is passed on unchanged as the 64-bit value decoded from ramMb; any range
  // rule is left to provision::set_game_settings.
  auto settings = provision::set_game_settings(machine_env(call.app(), *facts), call.arg<std::uint64_t>("ramMb"));
  if (!settings) return fail(std::move(settings.error()));
  return core::json::encode(*settings);
}

Outcome get_jvm_args(Call& call, const Services& svc) {
  auto facts = svc.system_facts();
  return core::json::encode(provision::get_jvm_args(machine_env(call.app(), *facts)));
}

Outcome start_play_session(Call& call, const Services& svc) {
  // The tunnel state is taken under the name "state", which matches this command's declaration in
  // the table.
  return from(svc.wait_for_play_tunnel(call.app(), call.state<tunnel::TunnelState>("state"),
                                       call.state<core::HttpClient>("client"), call.state<shell::AppConfig>("config"),
                                       call.arg<std::string>("token")));
}

Outcome play_game(Call& call, const Services& svc) {
  // play_game is an optional service: when it is empty, the command fails with kUnavailable
  // instead of calling it.
  if (!svc.play_game) return fail(std::string(kUnavailable));
  // The whole Services is passed on as well, so the play step can reach the other injected
  // services.
  return from(svc.play_game(call.app(), call.state<core::HttpClient>("client"), call.state<shell::AppConfig>("config"),
                            call.state<tunnel::TunnelState>("tunnel"), call.state<launch::GameState>("game"),
                            call.state<provision::SetupLocks>("locks"), call.arg<std::string>("token"), svc));
}

}  // namespace commands::bodies
