// Child processes: started from an argument vector (never through a shell),
// with stdin on /dev/null and stdout/stderr piped. Output arrives either as
// lines through a callback on reader threads, or captured whole. A waiter
// thread reaps the child as soon as it ends, so no zombie is left behind
// even when the handle is dropped early; a dropped handle does not kill the
// child unless asked to (a game outlives the launcher).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace core {

enum class OutputStream { Stdout, Stderr };

enum class OutputMode {
  Lines,    // split at LF, a CR before the LF dropped, each line to on_line
  Capture,  // kept whole, read with Process::take_output()
  Discard,  // the child writes to /dev/null
};

// How a child ended: an exit code, or the signal that killed it. Both are
// empty only when the status could not be read (someone else reaped it).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit code: 3", "signal: 9 (SIGKILL)", or "unknown exit status".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessSpec {
  // The program's full path, found with core::find_program_on_path when
  // only its name is known. Windows refuses anything else; on Linux a bare
  // name is looked up the same way, and a path with a folder taken as it is.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Where the child starts; the launcher's own folder when empty.
  std::optional<std::filesystem::path> working_dir;
  // Environment: the launcher's own, minus env_remove, plus env_set.
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;

  OutputMode stdout_mode = OutputMode::Capture;
  OutputMode stderr_mode = OutputMode::Capture;
  // Called on the stream's reader thread for every line (valid UTF-8; bad
  // bytes are replaced by U+FFFD). Lines of one stream arrive in order.
  std::function<void(OutputStream, std::string)> on_line;
  // Used instead of on_line when set: the same texts, each told whether it
  // ends its line. A line comes whole, except a cut one (see
  // max_line_bytes): its kept part, then the cut note alone as the piece
  // that ends it, for readers that must know where the cut fell.
  std::function<void(OutputStream, std::string, bool ends_line)> on_line_piece;
  // Called once on the waiter thread after the child was reaped and, when it
  // ends in time, after the output has been read to its end.
  std::function<void(const ExitStatus&)> on_exit;
  Duration exit_event_grace = std::chrono::seconds{2};

  // Puts the child into a process group of its own, so kill() also reaches
  // whatever it started.
  bool new_process_group = false;
  // Kill the child when the handle is destroyed while it still runs.
  bool kill_on_drop = false;

  // A longer line is delivered once, cut to this size at a character
  // boundary and followed by " [cut: N more bytes]"; the rest of it is
  // dropped as it arrives. A cut line with a prefix still fits one log record.
  std::size_t max_line_bytes = 32 * 1024;
  // Captured output beyond this keeps only its newest bytes.
  std::size_t max_capture_bytes = 16 * 1024 * 1024;
};

struct CapturedOutput {
  std::string stdout_text;  // lossily decoded as UTF-8
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

class Process {
 public:
  struct Shared;

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;
  const std::string& program() const;

  std::optional<ExitStatus> try_wait() const;
  ExitStatus wait() const;
  std::optional<ExitStatus> wait_for(Duration timeout) const;

  // Waits until every piped stream has reached its end (or reading stopped).
  bool wait_output(Duration timeout) const;
  // Both at once: the exit status once the child has ended and its output
  // has been read to the end, std::nullopt at the time-out.
  std::optional<ExitStatus> wait_with_output(Duration timeout) const;

  // SIGKILL to the child and, when it has a group of its own, to the whole
  // group (also after the child itself has ended, for what it left behind).
  // False when there was nothing left to signal.
  bool kill();

  // Stops the readers and closes the pipes; output written later is lost and
  // the child's further writes fail. For children whose descendants keep the
  // pipes open after the child is gone.
  void stop_reading();

  // The captured streams; valid once wait_output() succeeded. Takes them out.
  CapturedOutput take_output();

 private:
  friend std::expected<Process, std::string> spawn(ProcessSpec spec);
  explicit Process(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Starts the child. Fails with "failed to start <program>: <system error>".
std::expected<Process, std::string> spawn(ProcessSpec spec);

// "failed to start <program>: <why>", as spawn() words its failures.
std::string spawn_failure_text(std::string_view program, std::string_view why);
// The reason alone from spawn()'s failure for `program`, for callers that
// name the program in words of their own; other texts come back whole.
std::string spawn_failure_reason(std::string error, std::string_view program);

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

struct RunError {
  enum class Kind { Start, TimedOut };
  Kind kind;
  // The start error text, or "timed out".
  std::string message;
};

// Runs the child until it has exited and its output is read, at most
// `timeout` from the start. The child always gets a process group of its own:
// at the time-out it and everything it started are killed, the child is
// reaped, and the error is "timed out".
std::expected<ProcessOutput, RunError> run_to_completion(ProcessSpec spec, Duration timeout);

// Ends a process known only by its id (not one of our handles): SIGKILL, or
// TerminateProcess with exit code 1. False when it could not be reached.
bool kill_pid(pid_t pid);

// Whether a process of that id runs now (also one we may not signal). The
// id may have been reused; callers use it to leave alone what might still
// be in use.
bool process_exists(pid_t pid);

}  // namespace core
