// One process-wide logger: each record becomes one line
// "<unix seconds> <LEVEL> <message>" written to stderr, the log file and an
// in-memory tail of the last 200 lines. Nothing is buffered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace core {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t kLogTailCapacity = 200;

bool log_enabled(LogLevel level);

// Formats and writes one record. The target names the writing module; it is
// accepted for symmetry with the callers but never written.
void log_record(LogLevel level, std::string_view target, std::string_view message);

// Sets the log file once for the process (later calls are ignored and return
// false). The file is opened for appending with close-on-exec.
bool set_log_file(const std::filesystem::path& path);
std::optional<std::filesystem::path> log_file_path();

// Copy of the tail, oldest first.
std::vector<std::string> log_tail_snapshot();

// The line a record produces at the given time (no line end).
std::string format_log_line(long long unix_seconds, LogLevel level, std::string_view message);

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_record(LogLevel::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_record(LogLevel::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_record(LogLevel::Info, target, fmt::format(f, std::forward<Args>(args)...));
}

namespace logger_testing {
// Redirects the stderr sink (-1 restores fd 2), forgets the log file and clears the tail.
void reset(int stderr_fd = -1);
}  // namespace logger_testing

}  // namespace core
