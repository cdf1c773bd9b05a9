/*
 * Implements the part of child processes that is the same on every system. Shared takes the spec's
 * settings; reader threads split the child's stdout and stderr into lines or capture them; the
 * waiter thread's announce_exit wakes waiters and runs on_exit. All threads hold Shared through
 * shared_ptr and report progress under mu with cv: readers_running counts live readers, while
 * reaped and status record the exit. Process handles only wait on these conditions, kill, stop
 * reading or take the capture. run_to_completion chains spawn, a bounded wait and, at the
 * time-out, kill and stop.
 */
#include "core/process.hpp"
#include "core/process_detail.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "core/panic.hpp"
#include "core/task.hpp"

namespace core {

std::string spawn_failure_text(std::string_view program, std::string_view why) {
  return fmt::format("failed to start {}: {}", program, why);
}

// The prefix is the failure text with an empty reason, e.g. "failed to start git: ", so "failed to
// start git: No such file" becomes "No such file".
std::string spawn_failure_reason(std::string error, std::string_view program) {
  const std::string prefix = spawn_failure_text(program, "");
  if (error.starts_with(prefix)) error.erase(0, prefix.size());
  return error;
}

namespace process_detail {

std::size_t utf8_cut(std::string_view s, std::size_t max) {
  std::size_t cut = max;
  // Steps back over at most 3 continuation bytes (10xxxxxx), starting at s[max], so s must be
  // longer than max. Example: "aé" is 61 C3 A9; with max 2, s[2] is A9, so cut moves to 1, where
  // C3 stops the walk.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  // When the walk reaches the start, max comes back unchanged.
  return cut == 0 ? max : cut;
}

std::expected<void, std::string> start_threads(const std::shared_ptr<Process::Shared>& shared,
                                               std::array<std::unique_ptr<StreamSource>, 2> sources,
                                               const std::array<OutputMode, 2>& modes) {
  int started = 0;
  try {
    for (std::size_t i = 0; i < 2; ++i) {
      if (!sources[i]) continue;
      const auto stream = static_cast<OutputStream>(i);
      {
        std::lock_guard lock(shared->mu);
        // Counted before the thread exists so output_done() cannot report true before this reader
        // has run; the catch below undoes the count if the thread fails to start.
        ++shared->readers_running;
      }
      try {
        // The thread owns the source through the captured shared_ptr, and the pipe closes when the
        // last copy goes.
        std::shared_ptr<StreamSource> source(std::move(sources[i]));
        spawn_task(i == 0 ? "proc-stdout" : "proc-stderr",
                   [shared, source, stream, mode = modes[i]] { shared->read_stream(*source, stream, mode); })
            .detach();
      } catch (...) {
        std::lock_guard lock(shared->mu);
        --shared->readers_running;
        throw;
      }
      ++started;
    }
    // The waiter starts only after every reader has been counted.
    spawn_task("proc-wait", [shared] { shared->reap(); }).detach();
  } catch (const std::exception& e) {
    // Only readers that really started need stop() to leave their loop.
    if (started > 0) shared->stop();
    return std::unexpected(fmt::format("could not start a thread: {}", e.what()));
  }
  return {};
}

}  // namespace process_detail

using process_detail::utf8_cut;

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    const char* abbrev = process_detail::signal_abbrev(*signal);
    if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown exit status";
}

void Process::Shared::take_settings(ProcessSpec& spec) {
  program = spec.program;
  group = spec.new_process_group;
  kill_on_drop = spec.kill_on_drop;
  // A limit of zero is raised to 1, so a kept line is never forced empty.
  max_line_bytes = spec.max_line_bytes == 0 ? 1 : spec.max_line_bytes;
  max_capture_bytes = spec.max_capture_bytes;
  exit_event_grace = spec.exit_event_grace;
  on_line = std::move(spec.on_line);
  on_line_piece = std::move(spec.on_line_piece);
  on_exit = std::move(spec.on_exit);
}

void Process::Shared::deliver(OutputStream stream, std::string_view bytes, std::string_view note) {
  // Without a callback the bytes are not even decoded.
  if (!on_line && !on_line_piece) return;
  try {
    if (on_line_piece) {
      // A reader that must see across a cut gets the note as a piece of its own.
      if (note.empty()) {
        on_line_piece(stream, utf8::decode_lossy(bytes), true);
      } else {
        on_line_piece(stream, utf8::decode_lossy(bytes), false);
        on_line_piece(stream, std::string(note), true);
      }
    } else {
      on_line(stream, utf8::decode_lossy(bytes) + std::string(note));
    }
  } catch (...) {
    // A throwing callback becomes a panic rather than unwinding the reader thread.
    panic(fmt::format("output callback of {} threw: {}", program, current_exception_text()));
  }
}

void Process::Shared::keep(std::string& buffer, bool& cut, std::string_view bytes) const {
  buffer.append(bytes);
  // Trim in large steps so the copying stays linear in the output size.
  if (buffer.size() > max_capture_bytes + max_capture_bytes / 2) {
    buffer.erase(0, buffer.size() - max_capture_bytes);
    cut = true;
  }
}

namespace {

// The line being read in Lines mode. An over-long line keeps its first
// `limit` bytes (and a few more, to find a character boundary) and counts
// the rest, so an endless line costs bounded memory and is handed over once.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t limit) : limit_(limit) {}

  void add(std::string_view bytes) {
    if (bytes.empty()) return;
    // Remembers the last byte even when it is dropped, so take() can still find a final CR.
    last_ = bytes.back();
    // Written this way to avoid unsigned wrap-around once kept_ holds limit_ + kSlack bytes.
    const std::size_t room = limit_ + kSlack > kept_.size() ? limit_ + kSlack - kept_.size() : 0;
    const std::size_t take = std::min(room, bytes.size());
    kept_.append(bytes.substr(0, take));
    dropped_ += bytes.size() - take;
  }

  bool empty() const { return kept_.empty() && dropped_ == 0; }

  // The line without its CR, cut once at a character boundary; `note` gets
  // " [cut: N more bytes]" for a cut line, else stays empty. The buffer is
  // then ready for the next line.
  std::string take(std::string& note) {
    if (last_ == '\r') {
      // Once anything was dropped, every later byte was dropped too, the CR included, so only the
      // count shrinks.
      if (dropped_ > 0) {
        --dropped_;
      } else {
        kept_.pop_back();
      }
    }
    // Example: with limit_ 4 and "abcé" (61 62 63 C3 A9), the cut falls at 3, dropped_ becomes 2,
    // the line is "abc" and the note is " [cut: 2 more bytes]".
    if (kept_.size() > limit_) {
      const std::size_t at = utf8_cut(kept_, limit_);
      dropped_ += kept_.size() - at;
      kept_.resize(at);
    }
    std::string line = std::move(kept_);
    note = dropped_ > 0 ? fmt::format(" [cut: {} more bytes]", dropped_) : std::string();
    // A moved-from string has no guaranteed content, so it is cleared for the next line.
    kept_.clear();
    dropped_ = 0;
    last_ = '\0';
    return line;
  }

 private:
  // utf8_cut looks at the byte after the limit; a character has at most 4.
  static constexpr std::size_t kSlack = 4;
  std::size_t limit_;
  std::string kept_;
  std::uint64_t dropped_ = 0;
  char last_ = '\0';
};

}  // namespace

void Process::Shared::read_stream(process_detail::StreamSource& source, OutputStream stream, OutputMode mode) {
  std::string pending;  // Capture: everything
  LineBuffer line(max_line_bytes);
  auto deliver_line = [&] {
    std::string note;
    std::string text = line.take(note);
    deliver(stream, text, note);
  };
  bool cut = false;
  std::array<char, 8192> buf;
  bool stopped = false;
  for (;;) {
    const std::ptrdiff_t n = source.read(buf);
    // Kept apart from 0 so that a stopped reader skips the final partial line below.
    if (n == process_detail::StreamSource::kStopped) {
      stopped = true;
      break;
    }
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    if (mode == OutputMode::Capture) {
      keep(pending, cut, chunk);
      continue;
    }
    // Each LF completes a line; the text after the last LF stays in the buffer for the next chunk.
    // Example: "a\nb" delivers "a" and keeps "b".
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      line.add(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      deliver_line();
    }
  }
  source.close();
  // keep() lets the buffer run up to 1.5 times the limit; this brings it to the exact limit.
  if (mode == OutputMode::Capture && pending.size() > max_capture_bytes) {
    pending.erase(0, pending.size() - max_capture_bytes);
    cut = true;
  }
  // At the end of the stream, a last line without an LF is still handed over, but not after
  // stop_reading().
  if (mode == OutputMode::Lines && !line.empty() && !stopped) deliver_line();
  {
    std::lock_guard lock(mu);
    if (mode == OutputMode::Capture) {
      auto i = static_cast<std::size_t>(stream);
      captured[i] = std::move(pending);
      truncated[i] = cut;
    }
    // Lowered under mu and followed by notify_all, so wait_output and announce_exit see
    // output_done().
    --readers_running;
  }
  cv.notify_all();
}

void Process::Shared::announce_exit() {
  std::optional<ExitStatus> st;
  {
    std::lock_guard lock(mu);
    st = status;
  }
  // Wakes wait() and wait_for() before the grace period, so they need not wait for the output.
  cv.notify_all();
  if (!on_exit) return;
  {
    std::unique_lock lock(mu);
    // on_exit normally follows the last line; after exit_event_grace it runs even while readers
    // are still going.
    cv.wait_until(lock, deadline_after(exit_event_grace), [&] { return output_done(); });
  }
  try {
    on_exit(st.value_or(ExitStatus{}));
  } catch (...) {
    panic(fmt::format("exit callback of {} threw: {}", program, current_exception_text()));
  }
}

Process::Process(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Treats the replaced child as if its handle were destroyed.
    if (shared_ && shared_->kill_on_drop) shared_->signal_kill();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Process::~Process() {
  // Only the signal is sent; Shared lives on in the reader and waiter threads that hold it.
  if (shared_ && shared_->kill_on_drop) shared_->signal_kill();
}

pid_t Process::pid() const { return shared_->pid; }
const std::string& Process::program() const { return shared_->program; }

std::optional<ExitStatus> Process::try_wait() const {
  std::lock_guard lock(shared_->mu);
  return shared_->status;
}

ExitStatus Process::wait() const {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->reaped; });
  return *shared_->status;
}

std::optional<ExitStatus> Process::wait_for(Duration timeout) const {
  std::unique_lock lock(shared_->mu);
  // Returns whatever status exists at the deadline, or nullopt if the child has not been reaped
  // yet.
  shared_->cv.wait_until(lock, deadline_after(timeout), [&] { return shared_->reaped; });
  return shared_->status;
}

bool Process::wait_output(Duration timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_until(lock, deadline_after(timeout), [&] { return shared_->output_done(); });
}

std::optional<ExitStatus> Process::wait_with_output(Duration timeout) const {
  std::unique_lock lock(shared_->mu);
  bool done = shared_->cv.wait_until(lock, deadline_after(timeout),
                                     [&] { return shared_->reaped && shared_->output_done(); });
  if (!done) return std::nullopt;
  return shared_->status;
}

bool Process::kill() { return shared_->signal_kill(); }

void Process::stop_reading() { shared_->stop(); }

CapturedOutput Process::take_output() {
  // The texts are moved out and the buffers are emptied, but the truncated flags stay set.
  std::lock_guard lock(shared_->mu);
  CapturedOutput out;
  out.stdout_text = utf8::decode_lossy(shared_->captured[0]);
  out.stderr_text = utf8::decode_lossy(shared_->captured[1]);
  out.stdout_truncated = shared_->truncated[0];
  out.stderr_truncated = shared_->truncated[1];
  shared_->captured = {};
  return out;
}

std::expected<ProcessOutput, RunError> run_to_completion(ProcessSpec spec, Duration timeout) {
  // Fixed before spawn, so start-up time counts against the timeout.
  const SteadyTime deadline = deadline_after(timeout);
  // Descendants that outlive the child would otherwise keep the pipes open
  // and survive the time-out.
  spec.new_process_group = true;
  auto proc = spawn(std::move(spec));
  if (!proc) return std::unexpected(RunError{RunError::Kind::Start, std::move(proc.error())});
  auto status = proc->wait_with_output(deadline - std::chrono::steady_clock::now());
  if (!status) {
    // Kills the whole group first, then stops the readers, because descendants may still hold the
    // pipes open.
    proc->kill();
    proc->stop_reading();
    // A kill cannot be ignored; the bound only guards against a child stuck
    // in the kernel, which the waiter thread will still reap later.
    proc->wait_for(std::chrono::seconds{5});
    // The bounded wait lets the readers leave before the handle is dropped.
    proc->wait_output(std::chrono::seconds{5});
    return std::unexpected(RunError{RunError::Kind::TimedOut, "timed out"});
  }
  auto out = proc->take_output();
  return ProcessOutput{*status, std::move(out.stdout_text), std::move(out.stderr_text)};
}

}  // namespace core
