/*
 * Builds the crash digest from the newest crash report and loader report written since the game
 * started, plus the game's latest log. Each file is read in a bounded piece, decoded lossily, and
 * turned into DigestLine lists whose priority flags mark what must survive. digest_lines fits each
 * list to its character budget, taking priority lines first and marking gaps with "\t...".
 * Sections are joined with blank lines and the output tail always comes last; with no section,
 * only the tail is returned.
 */
#include "launch/crash_digest.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/path_text.hpp"
#include "core/utf8.hpp"
#include "launch/game_file_read.hpp"

namespace launch {
namespace fs = std::filesystem;

namespace {

// Lines as the game wrote them: split at "\n", a "\r" before it dropped; a
// final line break does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line with no break runs to the end of the text. For example, "a\r\nb\n" gives "a" and
    // "b", and "a\n\nb" gives "a", "", "b".
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  const std::string_view core = core::utf8::trim(text);
  if (core.empty()) return {};
  // Works out where the trimmed core sits inside `text`, so leading white space is kept: "  x  "
  // becomes "  x". An all-blank input gives an empty view.
  return text.substr(0, static_cast<std::size_t>(core.data() - text.data()) + core.size());
}

std::string_view trim_start(std::string_view text) {
  const std::string_view core = core::utf8::trim(text);
  if (core.empty()) return {};
  // Same position trick, keeping the trailing white space: "  at f  " becomes "at f  ".
  return text.substr(static_cast<std::size_t>(core.data() - text.data()));
}

bool is_blank(std::string_view text) { return core::utf8::trim(text).empty(); }

// Counts characters, not bytes, plus one for the line break that joins it to the next line.
std::size_t cost(const std::string& line) { return core::utf8::count_chars(line) + 1; }

// Lossy, so a stray byte in a game file costs one character instead of the
// section. Reports are read from their start, where what matters is.
std::optional<std::string> read_report_text(const fs::path& path) {
  // Reads only the first kReportReadBytes of the file.
  auto head = read_file_head(path, kReportReadBytes);
  if (!head) return std::nullopt;
  return core::utf8::decode_lossy(head->bytes);
}

// Whole lines only: the text after the last line break, or before the first
// one, belongs to a line that was only partly read.
std::string_view up_to_last_line_break(std::string_view text) {
  const std::size_t at = text.rfind('\n');
  // For example, "a\nb\nc" gives "a\nb\n". With no break at all, the whole window is one partial
  // line and nothing is kept.
  return at == std::string_view::npos ? std::string_view{} : text.substr(0, at + 1);
}
std::string_view after_first_line_break(std::string_view text) {
  const std::size_t at = text.find('\n');
  return at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
}

// A log small enough is read whole. A larger one (an error loop can make
// gigabytes) only by its two ends: its first error lines come from the head,
// its last lines and last error lines from the tail, which is what the
// digest keeps of it anyway.
std::optional<std::vector<DigestLine>> read_log_lines(const fs::path& path) {
  auto tail = read_file_tail(path, kLogWindowBytes);
  if (!tail) return std::nullopt;
  // at_start means the tail window reached the file's start, so it already holds the whole log.
  if (tail->at_start) return log_lines(core::utf8::decode_lossy(tail->bytes));
  if (tail->file_size <= 2 * kLogWindowBytes) {
    // Above two windows the head and tail windows cannot overlap; up to that size one head read
    // takes the whole file.
    auto whole = read_file_head(path, 2 * kLogWindowBytes);
    if (!whole) return std::nullopt;
    return log_lines(core::utf8::decode_lossy(whole->bytes));
  }
  auto head = read_file_head(path, kLogWindowBytes);
  if (!head) return std::nullopt;
  const std::string earlier = core::utf8::decode_lossy(up_to_last_line_break(head->bytes));
  // Frees the head's raw bytes, which are no longer needed once `earlier` holds their decoded
  // text.
  head.reset();
  // Skips the tail's first line, which starts mid-line.
  return log_lines(core::utf8::decode_lossy(after_first_line_break(tail->bytes)), earlier);
}

void add_section(std::vector<std::string>& sections, const std::string& header, const std::string& digest) {
  if (!digest.empty()) sections.push_back(header + "\n" + digest);
}

}  // namespace

std::string truncate_line(std::string_view line) {
  const std::string_view kept = trim_end(line);
  // A 300-character line is kept whole; a 301-character line becomes its first 300 characters plus
  // "…".
  if (core::utf8::count_chars(kept) <= kDigestLineCut) return core::utf8::decode_lossy(kept);
  return core::utf8::first_chars(kept, kDigestLineCut) + "\u2026";
}

bool is_stack_frame_line(std::string_view line) {
  const std::string_view rest = trim_start(line);
  // Matches Java stack trace frames ("at ...") and elision lines ("... N more"), wherever they are
  // indented.
  return rest.starts_with("at ") || rest.starts_with("... ");
}

bool is_error_log_line(std::string_view line) {
  // Matches the level alone in brackets, or as the last part of a bracketed tag after a slash, as
  // in "[main/ERROR]".
  return line.find("[ERROR]") != std::string_view::npos || line.find("/ERROR]") != std::string_view::npos;
}

std::string digest_lines(const std::vector<DigestLine>& lines, std::size_t budget) {
  // A budget of 2000 leaves 1960 usable characters; a budget of 40 or less leaves 0, so no line is
  // chosen.
  const std::size_t usable = budget > kBudgetReserve ? budget - kBudgetReserve : 0;
  std::size_t total = 0;
  std::vector<bool> selected(lines.size(), false);
  // Greedy: a line that does not fit is skipped, but later, shorter lines of the same pass may
  // still be taken.
  for (bool priority_pass : {true, false}) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].priority != priority_pass) continue;
      const std::size_t c = cost(lines[i].text);
      if (total + c <= usable) {
        selected[i] = true;
        total += c;
      }
    }
  }
  std::string out;
  bool first = true;
  auto piece = [&](std::string_view text) {
    if (!first) out += '\n';
    out += text;
    first = false;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!selected[i]) continue;
    // Chosen lines A and C with B skipped give "A\n\t...\nC". A gap before the first chosen line
    // also gets a leading "\t...".
    if (i > 0 && !selected[i - 1]) piece("\t...");
    piece(lines[i].text);
  }
  return out;
}

std::string file_name_lossy(const fs::path& path) { return core::utf8::decode_lossy(core::path_utf8(path.filename())); }

constexpr auto kFileClockSlack = std::chrono::seconds(1);

namespace {

core::SystemTime system_time_of(fs::file_time_type written) {
  // Converts from the file clock to the system clock, then to SystemTime's precision.
  return std::chrono::time_point_cast<core::SystemTime::duration>(std::chrono::file_clock::to_sys(written));
}

// File times come from the kernel's coarse clock and can read a few
// milliseconds earlier than the precise start time taken before them.
bool written_since(fs::file_time_type written, core::SystemTime since) {
  // A game started at time t accepts files written from t minus one second onward.
  return system_time_of(written) >= since - kFileClockSlack;
}

}  // namespace

std::optional<fs::path> newest_file_since(const fs::path& folder, std::string_view suffix, core::SystemTime since) {
  std::error_code ec;
  // The error_code forms make a missing or unreadable folder give nullopt instead of throwing.
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  core::SystemTime best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while listing stops the scan but keeps the best file found so far.
    if (ec) break;
    const std::string name = core::path_utf8(it->path().filename());
    if (!name.ends_with(suffix)) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    if (!written_since(written, since)) continue;
    const core::SystemTime at = system_time_of(written);
    if (!best || at >= best_time) {
      best = it->path();
      best_time = at;
    }
  }
  return best;
}

std::vector<DigestLine> crash_report_lines(std::string_view text) {
  std::vector<DigestLine> kept;
  // Counts consecutive frame lines, so only the first kStackRunPriority frames of each trace get
  // priority.
  std::size_t run = 0;
  for (std::string_view raw : split_lines(text)) {
    if (raw.find("-- System Details --") != std::string_view::npos || raw.starts_with("A detailed walkthrough")) break;
    // Truncated before the blank test, so the test sees the trimmed text.
    std::string line = truncate_line(raw);
    if (is_blank(line)) continue;
    if (is_stack_frame_line(line)) {
      ++run;
      kept.push_back({std::move(line), run <= kStackRunPriority});
    } else {
      run = 0;
      kept.push_back({std::move(line), true});
    }
  }
  std::size_t frames = 0;
  for (auto& line : kept) {
    if (!line.priority || !is_stack_frame_line(line.text)) continue;
    // Caps priority frames across all traces in file order. With four traces of 6 priority frames,
    // frames 21 to 24 lose priority.
    if (++frames > kStackPriorityTotal) line.priority = false;
  }
  return kept;
}

std::vector<DigestLine> log_lines(std::string_view text, std::string_view earlier) {
  const std::vector<std::string_view> lines = split_lines(text);
  // With 100 lines the tail starts at 70. With 20 lines it starts at 0, so every line is in the
  // tail and only `earlier` supplies error lines.
  const std::size_t tail_start = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;

  std::vector<std::string_view> errors;
  for (std::string_view line : split_lines(earlier))
    if (is_error_log_line(line)) errors.push_back(line);
  for (std::size_t i = 0; i < tail_start; ++i)
    if (is_error_log_line(lines[i])) errors.push_back(lines[i]);
  if (errors.size() > kLogErrorLines) {
    const std::size_t head = kLogErrorLines - 10;
    // Over 40 error lines, keeps the first 30 and the last 10. With 55 errors, indexes 30 to 44
    // are removed.
    errors.erase(errors.begin() + static_cast<std::ptrdiff_t>(head), errors.end() - 10);
  }

  std::vector<DigestLine> out;
  std::size_t total = 0;
  for (std::string_view line : errors) {
    out.push_back({truncate_line(line), true});
    // Error lines count against the log budget before any tail line is added.
    total += cost(out.back().text);
  }
  std::vector<std::string> tail;
  // Walks the tail backwards from the newest line, so the last lines survive. It stops at the
  // first line that would push the total past kLogBudget.
  for (std::size_t i = lines.size(); i > tail_start; --i) {
    std::string line = truncate_line(lines[i - 1]);
    total += cost(line);
    if (total >= kLogBudget + 1) break;
    tail.push_back(std::move(line));
  }
  // Reversed back into file order.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out.push_back({std::move(*it), false});
  return out;
}

std::string build_crash_digest(const fs::path& game_folder, core::SystemTime start_time,
                               std::string_view output_tail) {
  std::vector<std::string> sections;
  const fs::path reports = game_folder / "crash-reports";

  if (auto file = newest_file_since(reports, "-client.txt", start_time)) {
    if (auto text = read_report_text(*file))
      add_section(sections, fmt::format("[crash report {}]", file_name_lossy(*file)),
                  digest_lines(crash_report_lines(*text), kCrashReportBudget));
  }

  if (auto file = newest_file_since(reports, "-fml.txt", start_time)) {
    if (auto text = read_report_text(*file)) {
      std::vector<DigestLine> lines;
      for (std::string_view raw : split_lines(*text)) {
        // The loader report contributes at most its first kLoaderReportLines non-blank lines, all
        // with priority.
        if (lines.size() == kLoaderReportLines) break;
        if (is_blank(raw)) continue;
        lines.push_back({truncate_line(raw), true});
      }
      add_section(sections, fmt::format("[fml report {}]", file_name_lossy(*file)),
                  digest_lines(lines, kLoaderReportBudget));
    }
  }

  // A game that died before its logging started left the log of an earlier
  // game, whose lines would pass for the cause of this end.
  const fs::path log = game_folder / "logs" / "latest.log";
  std::error_code time_ec;
  // The error_code form makes a missing log give no section instead of throwing.
  const auto log_written = fs::last_write_time(log, time_ec);
  if (!time_ec && written_since(log_written, start_time)) {
    if (auto lines = read_log_lines(log))
      add_section(sections, fmt::format("[logs/latest.log: ERROR lines + last {}]", kLogTailLines),
                  digest_lines(*lines, kLogBudget));
  }

  // With no section, the tail is returned alone, without the "[last output]" heading.
  if (sections.empty()) return std::string(output_tail);
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  out += "\n\n[last output]\n";
  out += output_tail;
  return out;
}

}  // namespace launch
