/*
 * Runs Play as one sequence: claim the game flag, read the name, prepare Java under the runtime
 * lock, prepare the game files, wait for the tunnel, choose how paths reach Java, create the
 * natives folders, start Java and wait for it to survive its start. The GameClaim clears the flag
 * on every early return and is disarmed once the process has started and game_running is set.
 * After that the session is moved into a shared object passed to the in-game, kiosk and exit
 * watchers, so the local session must not be used once it has been moved.
 */
#include "launch/play.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/path_text.hpp"
#include "core/logger.hpp"
#include "launch/exit_watcher.hpp"
#include "launch/game_process.hpp"
#include "launch/ingame.hpp"
#include "launch/kiosk.hpp"
#include "launch/launch_args.hpp"
#include "launch/launch_paths.hpp"
#include "launch/offline_uuid.hpp"

namespace launch {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "app_lib::launch";

// Gives the flag back on every way out until the game has been handed over.
class GameClaim {
 public:
  // Holds a pointer so hand_over can disarm it; copying is deleted so the flag is cleared at most
  // once.
  explicit GameClaim(GameState& game) : game_(&game) {}
  GameClaim(const GameClaim&) = delete;
  GameClaim& operator=(const GameClaim&) = delete;
  // Clears the flag only if hand_over was never called.
  ~GameClaim() {
    if (game_) game_->clear();
  }
  void hand_over() { game_ = nullptr; }

 private:
  GameState* game_;
};

}  // namespace

// Optional fields become JSON null instead of being left out, so every key is always present, and
// ordered_json keeps them in this order.
nlohmann::ordered_json play_game_result_json(const PlayGameResult& result) {
  using J = nlohmann::ordered_json;
  J out;
  out["launched"] = result.launched;
  out["message"] = result.message;
  out["natType"] = result.nat_type;
  out["timeToP2pMs"] = result.time_to_p2p_ms ? J(*result.time_to_p2p_ms) : J(nullptr);
  out["pid"] = result.pid ? J(*result.pid) : J(nullptr);
  return out;
}

std::expected<PlayGameResult, std::string> play_game(const PlaySteps& steps, PlaySession session,
                                                     provision::SetupLocks& locks, const std::string& token) {
  // Returned before the claim exists, so a refused second Play leaves the running one's flag set.
  if (!session.game->try_begin()) return std::unexpected("Minecraft is already starting or running");
  GameClaim claim(*session.game);
  // Reset so a cancel_play value from before this click does not carry over.
  session.tunnel->cancel_play.store(false);

  auto username = steps.fetch_username(token);
  if (!username) return std::unexpected("could not read your account: " + username.error());
  // A successful read holding no name means none was chosen yet; that is a refusal, not an account
  // error.
  if (!*username) return std::unexpected("choose your in-game username before playing");
  const PlayerIdentity player = offline_identity(**username);

  std::expected<provision::RuntimeStatus, std::string> runtime;
  {
    // The lock covers only prepare_runtime; the block releases it before the game files are
    // prepared.
    auto guard = locks.runtime_lock.lock();
    runtime = steps.prepare_runtime(token);
  }
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  auto data_dir = steps.app_data_dir();
  if (!data_dir) return std::unexpected("failed to resolve app data dir: " + data_dir.error());
  session.game_folder = *data_dir;

  auto game = steps.prepare_game(*data_dir, *runtime);
  if (!game) return std::unexpected(std::move(game.error()));
  provision::emit_runtime_progress("done", 0, 0);

  auto outcome = steps.wait_for_play_tunnel(token);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A tunnel that did not connect is not an error: Play answers launched=false with the tunnel's
  // message and NAT type, and the claim clears the flag.
  if (auto* down = std::get_if<tunnel::PlayTunnelOutcome::NotConnected>(&outcome->value))
    return PlayGameResult{false, down->message, down->nat_type, std::nullopt, std::nullopt};
  const auto& ready = std::get<tunnel::PlayTunnelOutcome::Ready>(outcome->value);

  if (steps.apply_graphics) steps.apply_graphics();

  std::vector<std::string> jvm = steps.jvm_memory_args();
  // Memory flags come first, then the runtime's own JVM arguments.
  jvm.insert(jvm.end(), runtime->jvm_args.begin(), runtime->jvm_args.end());
  // Before anything is made: a game that Java could not find is refused here
  // with a text for the player, not with Java's own garbled error.
  const core::AnsiPathSystem& ansi = steps.ansi_paths ? *steps.ansi_paths : core::ansi_path_system();
  auto forms = choose_launch_path_forms(*game, runtime->java_binary, ansi);
  if (!forms) return std::unexpected(std::move(forms.error()));
  auto args = build_launch_args(*game, player, std::move(jvm), ready.local_game_port, host_platform(), &forms->texts);
  if (!args) return std::unexpected(std::move(args.error()));

  // Java loads libraries from a moved natives folder: like a moved runtime,
  // it must be the player's alone before anything goes there.
  if (forms->natives_moved_to && ansi.private_folder) {
    if (auto root = core::ansi_fallback_folder(game->game_folder, ansi)) {
      if (auto ok = ansi.private_folder(*root, *forms->natives_moved_to); !ok)
        return std::unexpected(std::move(ok.error()));
    }
  }
  // Both the version's natives folder and any moved one get the four subfolders;
  // create_directories on an existing folder is not an error.
  std::vector<fs::path> natives_roots{natives_folder(*game)};
  if (forms->natives_moved_to) natives_roots.push_back(*forms->natives_moved_to);
  for (const fs::path& natives : natives_roots) {
    for (const char* name : {"java", "jna", "lwjgl", "netty"}) {
      std::error_code ec;
      fs::create_directories(natives / name, ec);
      if (ec)
        return std::unexpected(fmt::format("failed to create {}: {}", core::path_utf8(natives / name), ec.message()));
    }
  }
  // Logged only when at least one path or the program was changed.
  if (forms->natives_moved_to || forms->relative > 0 || forms->short_forms > 0 || forms->program != runtime->java_binary)
    core::log_info(kLog, "paths handed to Java in code page {}: {} relative, {} short, natives at {}, program {}",
                   ansi.code_page, forms->relative, forms->short_forms,
                   core::path_utf8(forms->natives_moved_to.value_or(natives_folder(*game))), forms->program);

  const std::string label = game->version.id;
  const std::string loader_suffix =
      game->loader ? fmt::format(" with {} {}", game->loader->name, game->loader->version) : std::string();
  core::log_info(kLog, "launching Minecraft {}{} as {} via 127.0.0.1:{}", label, loader_suffix, player.username,
                 ready.local_game_port);
  core::log_info(kLog, "launch facts: mainClass={} gameDir={} mods={} loader={}", launch_main_class(*game),
                 core::path_utf8(game->game_folder), core::path_utf8(game->game_folder / "mods"),
                 game->loader ? game->loader->version : std::string("NONE"));

  // Java starts in the game folder, the same base the relative path forms assume.
  auto process = start_game_process(forms->program, std::move(*args), game->game_folder);
  // The message names the runtime's own Java path, not the possibly changed program text.
  if (!process) return std::unexpected(fmt::format("failed to start Java ({}): {}", runtime->java_binary, process.error()));

  session.tunnel->game_running.store(true);
  // From here the claim no longer clears the flag, even on the early-exit error below.
  claim.hand_over();

  GameExitWatch watch = make_game_exit_watch();
  const std::optional<std::uint32_t> pid = process->pid;
  auto shared = std::make_shared<const PlaySession>(std::move(session));
  ingame_start(shared, pid, process->window_flag);
  kiosk_prepare(shared, watch.receiver);
  // Kept before the process is moved into the watcher, so the early-exit message can still read
  // the game's last output.
  const auto tail = process->tail;
  start_game_exit_watcher(shared, std::move(*process), std::move(watch.sender));

  // Waits up to start_wait; an exit within that time becomes an error quoting the game's last
  // output, otherwise Play reports success.
  const GameExitWait waited = watch.receiver.wait(shared->timings.start_wait);
  if (waited.outcome == GameExitWait::Outcome::Exited)
    return std::unexpected(fmt::format("Minecraft exited right after starting (exit code {}):\n{}",
                                       waited.code ? std::to_string(*waited.code) : std::string("unknown"),
                                       output_tail_text(*tail)));
  return PlayGameResult{true, fmt::format("Minecraft {} started.", label), ready.nat_type, ready.time_to_p2p_ms, pid};
}

}  // namespace launch
