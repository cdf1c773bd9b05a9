// A short account of why the game died, for the player and the error
// report: the telling lines of the game's crash report, the mod loader's
// report and the game's log, each cut to a character budget, followed by the
// game's last output. Only reads files; never changes them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace launch {

inline constexpr std::size_t kDigestLineCut = 300;
inline constexpr std::size_t kCrashReportBudget = 2000;
inline constexpr std::size_t kLoaderReportBudget = 450;
inline constexpr std::size_t kLogBudget = 1250;
inline constexpr std::size_t kBudgetReserve = 40;
inline constexpr std::size_t kStackRunPriority = 6;
inline constexpr std::size_t kStackPriorityTotal = 20;
inline constexpr std::size_t kLoaderReportLines = 25;
inline constexpr std::size_t kLogTailLines = 30;
inline constexpr std::size_t kLogErrorLines = 40;
// How much of a crash or loader report is read: far more than any report
// holds before its system details.
inline constexpr std::size_t kReportReadBytes = std::size_t{1} << 20;
// A log larger than two of these is read only by its first and last one.
inline constexpr std::size_t kLogWindowBytes = std::size_t{1} << 20;

struct DigestLine {
  std::string text;
  bool priority = false;
  bool operator==(const DigestLine&) const = default;
};

// The text the "game-exited" event carries for a game that failed: the
// digest sections (when any file gave one), then "[last output]" and the
// output tail. Never fails: an absent or unreadable file gives no section,
// and so does a file last written before the game started.
std::string build_crash_digest(const std::filesystem::path& game_folder, core::SystemTime start_time,
                               std::string_view output_tail);

// The file in `folder` (not its subfolders) written at or after `since`
// whose name ends with `suffix`, the newest one; on equal times the one
// listed later.
std::optional<std::filesystem::path> newest_file_since(const std::filesystem::path& folder,
                                                       std::string_view suffix, core::SystemTime since);

// Trailing white space removed, then cut to 300 characters plus "…".
std::string truncate_line(std::string_view line);
bool is_stack_frame_line(std::string_view line);
bool is_error_log_line(std::string_view line);

// Chooses lines under the budget (minus the reserve): priority lines first,
// then the others, each in order, skipping any that would not fit. Output in
// list order, with "\t..." where chosen lines have unchosen ones before them.
std::string digest_lines(const std::vector<DigestLine>& lines, std::size_t budget);

std::string file_name_lossy(const std::filesystem::path& path);

// The crash report's lines with their priority: up to the system details,
// blank lines dropped, the head of each stack trace (and at most 20 frames
// in all) with priority.
std::vector<DigestLine> crash_report_lines(std::string_view text);
// The log's error lines (before its last 30) with priority, then as many of
// the last 30 lines as fit the log budget, without. `earlier` holds whole
// lines from the start of a log too large to read whole; only its error
// lines count, ahead of those of `text`.
std::vector<DigestLine> log_lines(std::string_view text, std::string_view earlier = {});

}  // namespace launch
