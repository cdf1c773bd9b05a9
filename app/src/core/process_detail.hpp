// The state a child process shares with its reader and waiter threads. The
// line splitting, capture and exit event are the same everywhere; starting,
// reaping, killing and the pipes themselves have one body per system
// (process_posix.cpp, process_win32.cpp).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/process.hpp"

namespace core {

namespace process_detail {

// One read end of a child's output pipe, closed when destroyed.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Bytes read (> 0), 0 at the end of the stream or on an error, kStopped
  // once stop_reading() was called.
  virtual std::ptrdiff_t read(std::span<char> into) = 0;
  // Closes the read end early (the destructor does it otherwise).
  virtual void close() = 0;
  static constexpr std::ptrdiff_t kStopped = -1;
};

// A cut at most `max` bytes into s that does not split a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t max);

// The abbreviation of a signal ("KILL"), or nullptr when it has none.
const char* signal_abbrev(int signal);

}  // namespace process_detail

struct Process::Shared {
  std::string program;
  pid_t pid = -1;
  bool group = false;
  bool kill_on_drop = false;
  std::size_t max_line_bytes = 0;
  std::size_t max_capture_bytes = 0;
  Duration exit_event_grace{};
  std::function<void(OutputStream, std::string)> on_line;
  std::function<void(OutputStream, std::string, bool)> on_line_piece;
  std::function<void(const ExitStatus&)> on_exit;

#ifdef _WIN32
  void* process = nullptr;     // the child's handle, held until the end
  void* job = nullptr;         // with a group of its own: the job holding it
  void* stop_event = nullptr;  // manual-reset, set by stop_reading()
#else
  // Set to readable by stop_reading(); never drained, so every reader sees it.
  int stop_fd = -1;
#endif

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  std::optional<ExitStatus> status;
  int readers_running = 0;
  std::array<std::string, 2> captured;
  std::array<bool, 2> truncated{false, false};

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  bool output_done() const { return readers_running == 0; }

  // Copies the start settings the reader threads need.
  void take_settings(ProcessSpec& spec);
  // One line; `note` (empty, or the cut note) follows it.
  void deliver(OutputStream stream, std::string_view bytes, std::string_view note = {});
  void keep(std::string& buffer, bool& cut, std::string_view bytes) const;
  // The body of a reader thread: reads `source` to its end.
  void read_stream(process_detail::StreamSource& source, OutputStream stream, OutputMode mode);
  // The waiter thread: waits for the child, records its status (reaped and
  // status set under mu) and then calls announce_exit().
  void reap();
  // Wakes waiters and, once the output is read (or the grace is over), calls on_exit.
  void announce_exit();
  bool signal_kill();
  void stop();
};

namespace process_detail {

// Starts the reader threads (one per source given) and the waiter thread.
// On failure the caller still owns a running child that it must kill and reap;
// readers that did start have been told to stop.
std::expected<void, std::string> start_threads(const std::shared_ptr<Process::Shared>& shared,
                                               std::array<std::unique_ptr<StreamSource>, 2> sources,
                                               const std::array<OutputMode, 2>& modes);

}  // namespace process_detail

}  // namespace core
