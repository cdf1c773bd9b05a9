// The in-game mod talks to the launcher through plain files in the kiosk
// folder of the game folder: it asks for the tunnel to be brought back
// ("retry.request", answered in "retry.result"), leaves reports to be logged
// ("drop-*.report"), and says why the game closed ("exit.reason") and
// whether the launcher should come back ("exit.back").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launch/game_state.hpp"
#include "launch/session.hpp"

namespace launch {

inline constexpr std::string_view kKioskFolder = "ovk-kiosk";
inline constexpr std::size_t kKioskDropChars = 300;

std::filesystem::path kiosk_folder(const std::filesystem::path& game_folder);

// Clears what an earlier game left (request, result, exit files; drop
// reports stay and are drained at the first pass) and starts the retry
// watcher, which ends after the game has.
void kiosk_prepare(std::shared_ptr<const PlaySession> session, GameExitReceiver exit);

// The retry watcher on the calling thread: a pass every kiosk_pass until the
// game's end shows on `exit`.
void run_kiosk_retry_watcher(const PlaySession& session, GameExitReceiver exit);

// One pass: drains the drop reports and answers a new retry request.
// `last_answered` is the watcher's memory of the last request it answered.
void kiosk_retry_pass(const PlaySession& session, std::string& last_answered);

// Logs (scrubbed, cut to 300 characters) and removes every drop report, in
// name order, and keeps each in the tunnel's diagnostics history.
void kiosk_drain_drops(const PlaySession& session);

// The exit watcher's part: the trimmed "exit.reason" (the file is removed
// once read; blank gives none), and whether "exit.back" was there (removed).
std::optional<std::string> kiosk_take_exit_reason(const std::filesystem::path& game_folder);
bool kiosk_take_exit_back(const std::filesystem::path& game_folder);

}  // namespace launch
