/*
 * Implements the launcher side of the file exchange with the mod. kiosk_prepare clears the
 * request, result and exit files, then detaches a thread that runs run_kiosk_retry_watcher. The
 * watcher runs one pass after each kiosk_pass wait that times out and stops on any other outcome
 * from the exit receiver. Each pass first drains drop reports into the log and the tunnel history.
 * It then answers a new retry request, restarting the tunnel and polling for a while if the tunnel
 * is not ready. The two kiosk_take_ functions are called separately, and each consumes its file.
 */
#include "launch/kiosk.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"
#include "launch/game_file_read.hpp"

namespace launch {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "app_lib::launch";

// The mod's files are small; anything beyond the cap is not read.
std::optional<std::string> read_kiosk_file(const fs::path& path) {
  auto head = read_file_head(path, kKioskFileReadBytes);
  if (!head) return std::nullopt;
  return std::move(head->bytes);
}

bool tunnel_ready(const PlaySession& session) {
  // Takes one status snapshot; only the Ready state counts as ready.
  return tunnel::tunnel_status_snapshot(*session.tunnel).is<tunnel::TunnelStatus::Ready>();
}
}  // namespace

fs::path kiosk_folder(const fs::path& game_folder) { return game_folder / kKioskFolder; }

void kiosk_prepare(std::shared_ptr<const PlaySession> session, GameExitReceiver exit) {
  const fs::path folder = kiosk_folder(session->game_folder);
  std::error_code ignored;
  // Errors are ignored: if the folder cannot be made, later reads simply find no files.
  fs::create_directories(folder, ignored);
  for (const char* name : {"retry.request", "retry.result", "exit.reason", "exit.back"}) core::remove_quietly(folder / name);
  // The thread takes shared ownership of the session, so the session outlives the caller; the
  // thread is detached and never joined.
  core::spawn_task("kiosk-retry", [session = std::move(session), exit = std::move(exit)] {
    run_kiosk_retry_watcher(*session, exit);
  }).detach();
}

void run_kiosk_retry_watcher(const PlaySession& session, GameExitReceiver exit) {
  // The request text is remembered for the watcher's whole life, so the mod must write different
  // text for each new request.
  std::string last_answered;
  for (;;) {
    // The first pass comes only after a full kiosk_pass wait.
    if (exit.wait(session.timings.kiosk_pass).outcome != GameExitWait::Outcome::TimedOut) return;
    kiosk_retry_pass(session, last_answered);
  }
}

void kiosk_retry_pass(const PlaySession& session, std::string& last_answered) {
  kiosk_drain_drops(session);
  const fs::path folder = kiosk_folder(session.game_folder);
  auto request = read_kiosk_file(folder / "retry.request");
  if (!request) return;
  const std::string text = core::utf8::decode_lossy(core::utf8::trim(*request));
  if (text.empty() || text == last_answered) return;
  // Recorded before answering: if the request is repeated, for example "7" again, it is not
  // answered a second time, even when writing the result failed.
  last_answered = text;

  if (!tunnel_ready(session)) {
    if (session.restart_tunnel) session.restart_tunnel();
    // Waits at most kiosk_tunnel_polls times kiosk_tunnel_poll, and stops early once the tunnel is
    // ready.
    for (unsigned i = 0; i < session.timings.kiosk_tunnel_polls; ++i) {
      if (tunnel_ready(session)) break;
      std::this_thread::sleep_for(session.timings.kiosk_tunnel_poll);
    }
  }
  const bool ready = tunnel_ready(session);
  core::log_info(kLog, "kiosk retry: tunnel {}", ready ? "ready" : "down");
  (void)core::write_file_atomic(folder / "retry.result", text + "\n" + (ready ? "ok" : "tunnel_down"));
}

void kiosk_drain_drops(const PlaySession& session) {
  const fs::path folder = kiosk_folder(session.game_folder);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway through the listing stops it, but the names already gathered are still
    // drained.
    if (ec) break;
    std::string name = core::path_utf8(it->path().filename());
    // Only valid UTF-8 names are kept, so utf8_path can turn each one back into the same file.
    if (!core::utf8::is_valid(name) || !name.starts_with("drop-") || !name.ends_with(".report")) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path file = folder / core::utf8_path(name);
    // A report that cannot be read is still removed and logged, with empty text.
    std::string text = read_kiosk_file(file).value_or(std::string{});
    core::remove_quietly(file);
    std::string line = "kiosk drop: " + core::utf8::first_chars(core::utf8::trim(text), kKioskDropChars);
    // Scrubbing happens once, before the line goes to both the log and the tunnel history.
    if (session.scrub) line = session.scrub(line);
    core::log_warn(kLog, "{}", line);
    if (session.tunnel) tunnel::push_tunnel_history(*session.tunnel, line);
  }
}

std::optional<std::string> kiosk_take_exit_reason(const fs::path& game_folder) {
  const fs::path file = kiosk_folder(game_folder) / "exit.reason";
  auto text = read_kiosk_file(file);
  if (!text) return std::nullopt;
  // The file is removed only after a successful read; a blank file is removed as well but gives no
  // reason.
  core::remove_quietly(file);
  std::string reason = core::utf8::decode_lossy(core::utf8::trim(*text));
  if (reason.empty()) return std::nullopt;
  return reason;
}

bool kiosk_take_exit_back(const fs::path& game_folder) {
  std::error_code ec;
  // Returns true only when the file existed and was removed; an error gives false.
  return fs::remove(kiosk_folder(game_folder) / "exit.back", ec);
}

}  // namespace launch
