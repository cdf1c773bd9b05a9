// The error report: the error text the user saw, facts about the computer,
// the launcher's version, the recent log and the mod listing, with personal
// data scrubbed. Previewed locally, then posted to the backend on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "platform/system_facts.hpp"

namespace shell {

inline constexpr std::size_t kReportLogLineChars = 400;
inline constexpr std::size_t kReportErrorTextChars = 4000;
inline constexpr std::size_t kReportMaxLines = 200;
inline constexpr std::size_t kReportModChunkChars = 376;
inline constexpr std::size_t kReportModChunkLines = 40;

struct ErrorReport {
  std::string install_id;
  std::string launcher_version;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string cpu;
  std::optional<std::uint64_t> ram_mb;
  std::string gpu;
  std::string java_version;
  std::string error_text;
  std::vector<std::string> log_lines;
};

// The record with its keys in their fixed order.
nlohmann::ordered_json error_report_json(const ErrorReport& report);

// What a probed program printed. Nothing when it could not be started.
struct CommandOutput {
  std::string out;
  std::string err;
  bool timed_out = false;
};
using CommandRunner = std::function<std::optional<CommandOutput>(const std::vector<std::string>& argv,
                                                                  std::chrono::milliseconds timeout)>;

// Runs a program through the process runner (argument vector, output
// captured, killed at the time-out).
std::optional<CommandOutput> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

struct JavaProbe {
  // Reads JAVA_HOME, PATH and PATHEXT; empty: the process environment.
  std::function<std::optional<std::string>(const char*)> env;
  CommandRunner run = run_command;
  std::chrono::milliseconds timeout{10000};
};

// "-version" of $JAVA_HOME/bin/java (an absolute JAVA_HOME only), then of
// "java" found in PATH's absolute folders (core/program_search.hpp): the
// first non-empty line printed (standard output, else standard error), not
// yet scrubbed; "not found" when neither printed one.
std::string probe_java_version(const JavaProbe& probe);

// Where the report's facts come from; tests replace any of them.
struct ReportSources {
  platform::SystemFacts* facts = nullptr;  // null: the platform's provider
  std::function<std::vector<std::string>()> log_tail;  // empty: the logger's tail
  std::optional<std::filesystem::path> app_data_dir;
  JavaProbe java;
  std::function<std::string(std::string_view)> scrub;  // empty: scrub_text
};

// The launcher's own sources: the platform's facts, the logger's tail, the
// application data folder stored by setup, Java from JAVA_HOME and PATH.
ReportSources default_report_sources();

// Blocking (reads files, runs processes with time-outs); never fails: a fact
// that cannot be had takes its fallback value. Keep it off the window thread.
ErrorReport collect_error_report(std::string_view error_text, const ReportSources& sources);

// The mod entries of "<app data>/mods": "{name} ({size}B)" for "*.jar",
// sorted; "unknown" without a folder; "unreadable (...)" when unreadable.
std::vector<std::string> list_mod_entries(const std::optional<std::filesystem::path>& app_data_dir);

// The "[report] mods ..." lines for the entries (not scrubbed).
std::vector<std::string> mod_listing_lines(const std::vector<std::string>& entries);

// Newest log lines that fit, the version line, then the mod lines.
std::vector<std::string> assemble_log_lines(const std::vector<std::string>& log_lines,
                                            const std::vector<std::string>& mod_lines);

// Answers the report command: the record, or "failed to build report: ..."
// when the collection broke down.
std::expected<nlohmann::ordered_json, std::string> preview_error_report(std::string_view error_text,
                                                                       const ReportSources& sources);

// The address the report is posted to: the base address without its
// trailing "/", then "/v1/launcher/error-report".
std::string error_report_url(std::string_view api_base_url);

inline constexpr std::chrono::milliseconds kReportSendTimeout{15000};

// Posts the record as compact JSON with only a JSON content type (no access
// token). A 2xx status is success, whatever the body; otherwise
// "could not send report: ..." (no answer) or "report server answered ...".
std::expected<void, std::string> post_error_report(const ErrorReport& report, std::string_view api_base_url,
                                                   const core::HttpClient& client,
                                                   std::chrono::milliseconds timeout = kReportSendTimeout);

// Answers the send command: collects a fresh report and posts it.
std::expected<void, std::string> send_error_report(std::string_view error_text, std::string_view api_base_url,
                                                   const core::HttpClient& client, const ReportSources& sources,
                                                   std::chrono::milliseconds timeout = kReportSendTimeout);

}  // namespace shell
