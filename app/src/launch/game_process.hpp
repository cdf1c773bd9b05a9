// The game as a child of the launcher: Java started in the game folder with
// its output piped back. Two readers drain the pipes for as long as the game
// runs, keep its last lines (quoted when it dies) and notice the line that
// says its window is up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/process.hpp"

namespace launch {

inline constexpr std::size_t kOutputTailLines = 60;
// Printed by the game's render thread once its window exists.
inline constexpr std::string_view kGameWindowMarker = "Backend library: LWJGL";

// The game's last output lines, standard output and error mixed in arrival order.
class OutputTail {
 public:
  void push(std::string line);
  // The lines, oldest first, joined with "\n".
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// Set once a reader has seen the window marker; never cleared.
using GameWindowFlag = std::atomic<bool>;

// What one output line does to the session: the marker sets the flag, and
// every line enters the tail.
void record_game_output_line(OutputTail& tail, GameWindowFlag& window_flag, std::string line);

std::string output_tail_text(const OutputTail& tail);

struct GameProcess {
  core::Process child;
  // Unknown only when the child was already gone.
  std::optional<std::uint32_t> pid;
  // Taken just before the process was created; crash files older than this
  // belong to an earlier game.
  core::SystemTime start_time;
  std::shared_ptr<OutputTail> tail;
  std::shared_ptr<GameWindowFlag> window_flag;
};

// Starts Java with the arguments in the game folder, the launcher's own
// environment, stdin on /dev/null. The game gets a process group of its own
// and is never killed with the launcher: a running game outlives it. The
// error is the system's reason alone (Play words the message).
std::expected<GameProcess, std::string> start_game_process(const std::string& java_binary,
                                                           std::vector<std::string> args,
                                                           const std::filesystem::path& game_folder);

}  // namespace launch
