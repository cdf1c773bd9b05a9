#include "launch/game_process.hpp"

#include <utility>

namespace launch {

void OutputTail::push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kOutputTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string OutputTail::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

void record_game_output_line(OutputTail& tail, GameWindowFlag& window_flag, std::string line) {
  if (line.find(kGameWindowMarker) != std::string::npos) window_flag.store(true);
  tail.push(std::move(line));
}

std::string output_tail_text(const OutputTail& tail) { return tail.text(); }

std::expected<GameProcess, std::string> start_game_process(const std::string& java_binary,
                                                           std::vector<std::string> args,
                                                           const std::filesystem::path& game_folder) {
  auto tail = std::make_shared<OutputTail>();
  auto flag = std::make_shared<GameWindowFlag>(false);

  core::ProcessSpec spec;
  spec.program = java_binary;
  spec.args = std::move(args);
  spec.working_dir = game_folder;
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Lines;
  // Bad bytes arrive as U+FFFD and reading goes on: the pipes must keep
  // draining, or a chatty game would block on a full pipe.
  spec.on_line = [tail, flag](core::OutputStream, std::string line) {
    record_game_output_line(*tail, *flag, std::move(line));
  };
  // Its own group, so a terminal's Ctrl-C to the launcher leaves the game alone.
  spec.new_process_group = true;
  spec.kill_on_drop = false;

  const core::SystemTime start = std::chrono::system_clock::now();
  auto child = core::spawn(std::move(spec));
  if (!child) return std::unexpected(core::spawn_failure_reason(std::move(child.error()), java_binary));
  GameProcess game{std::move(*child), std::nullopt, start, std::move(tail), std::move(flag)};
  if (const pid_t pid = game.child.pid(); pid > 0) game.pid = static_cast<std::uint32_t>(pid);
  return game;
}

}  // namespace launch
