/*
 * Writes each log record as one line to three sinks: the stderr descriptor, the log file once
 * set_log_file has opened it, and a bounded in-memory tail. The file and the tail are
 * function-local statics, each guarded by its own mutex. The stderr descriptor is an atomic, so
 * logger_testing::reset can swap it while other threads keep logging without a lock. Records
 * logged before set_log_file succeeds go only to stderr and the tail.
 */
#include "core/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/fd_io.hpp"

namespace core {
namespace {

// fd stays -1 and path stays empty until set_log_file succeeds. Both are read and changed only
// under mu.
struct LogFile {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
  int fd = -1;
};

LogFile& log_file() {
  static LogFile f;
  return f;
}

struct Tail {
  std::mutex mu;
  std::deque<std::string> lines;
};

Tail& tail() {
  static Tail t;
  return t;
}

// Atomic so that reset can redirect it while records are being written without taking a lock.
std::atomic<int> g_stderr_fd{STDERR_FILENO};

// A longer message (a child's endless output line, say) is cut to this many
// bytes, at a character boundary, and marked " [cut: N more bytes]".
constexpr std::size_t kMaxLogMessageBytes = 64 * 1024;

// Loops because write may take fewer bytes than asked. It retries EINTR and silently drops the
// rest on any other error, so a sink failure never reaches the caller.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    default: return "INFO";
  }
}

}  // namespace

bool log_enabled(LogLevel level) {
  // Debug and Trace records are never written.
  return level == LogLevel::Error || level == LogLevel::Warn || level == LogLevel::Info;
}

std::string format_log_line(long long unix_seconds, LogLevel level, std::string_view message) {
  // A negative time, from a clock before 1970, prints as 0.
  return fmt::format("{} {} {}", unix_seconds < 0 ? 0 : unix_seconds, level_name(level), message);
}

void log_record(LogLevel level, std::string_view /*target*/, std::string_view message) {
  if (!log_enabled(level)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::string line = format_log_line(secs, level, message.substr(0, kMaxLogMessageBytes));
  // The message was cut before formatting, so only its last bytes need adjusting. For example, if
  // byte 65536 continues a character that began at 65535, kept becomes 65535. The line then loses
  // one byte and reports message.size() - 65535 bytes cut.
  if (message.size() > kMaxLogMessageBytes) {
    // Back to the start of a character the cut would split.
    std::size_t kept = kMaxLogMessageBytes;
    while (kept > 0 && (static_cast<unsigned char>(message[kept]) & 0xC0) == 0x80) --kept;
    line.resize(line.size() - (kMaxLogMessageBytes - kept));
    line += fmt::format(" [cut: {} more bytes]", message.size() - kept);
  }
  std::string with_end = line + "\n";

  write_all(g_stderr_fd.load(), with_end);
  {
    auto& f = log_file();
    std::lock_guard lock(f.mu);
    if (f.fd >= 0) write_all(f.fd, with_end);
  }
  {
    auto& t = tail();
    std::lock_guard lock(t.mu);
    // The tail never exceeds kLogTailCapacity lines, and the oldest line is dropped first. Lines
    // are stored without the newline.
    if (t.lines.size() >= kLogTailCapacity) t.lines.pop_front();
    t.lines.push_back(std::move(line));
  }
}

bool set_log_file(const std::filesystem::path& path) {
  auto& f = log_file();
  std::lock_guard lock(f.mu);
  // Once a path is set, every later call fails without opening anything, even for the same path.
  if (f.path) return false;
  int fd = fd_io::open_append(path);
  if (fd < 0) return false;
  f.fd = fd;
  f.path = path;
  return true;
}

std::optional<std::filesystem::path> log_file_path() {
  auto& f = log_file();
  std::lock_guard lock(f.mu);
  return f.path;
}

std::vector<std::string> log_tail_snapshot() {
  auto& t = tail();
  std::lock_guard lock(t.mu);
  return {t.lines.begin(), t.lines.end()};
}

namespace logger_testing {
void reset(int stderr_fd) {
  g_stderr_fd = stderr_fd < 0 ? STDERR_FILENO : stderr_fd;
  {
    auto& f = log_file();
    std::lock_guard lock(f.mu);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    f.path.reset();
  }
  auto& t = tail();
  std::lock_guard lock(t.mu);
  t.lines.clear();
}
}  // namespace logger_testing

}  // namespace core
