/*
 * Builds the diagnostic report a player can preview and send. collect_error_report gathers system
 * facts, the log tail, a mods listing, the install id and the Java version, and error_report_json
 * turns them into the server's fields. Collected texts pass through the scrubber from
 * ReportSources, or scrub_text by default, and some are cut to fixed character limits.
 * ReportSources can replace the facts, log tail, scrubber and Java probe, and empty ones fall back
 * to the live system. Exceptions during collection become error texts, and a failed collection
 * sends nothing.
 */
#include "shell/error_report.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/http_status.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/program_search.hpp"
#include "core/utf8.hpp"
#include "shell/app_context.hpp"
#include "shell/install_id.hpp"
#include "shell/panic.hpp"
#include "shell/scrubber.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// The os and arch words are fixed at compile time by the target, not probed at run time.
constexpr std::string_view kOsWord = "windows";
constexpr const char* kJavaExe = "java.exe";
#elif defined(__APPLE__)
constexpr std::string_view kOsWord = "macos";
constexpr const char* kJavaExe = "java";
#else
constexpr std::string_view kOsWord = "linux";
constexpr const char* kJavaExe = "java";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArchWord = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArchWord = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArchWord = "x86";
#else
constexpr std::string_view kArchWord = "unknown";
#endif


// Decoding lossily first turns any bytes into text; lines are trimmed, and text made only of blank
// lines yields nothing.
std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::string decoded = core::utf8::decode_lossy(text);
  std::string_view rest = decoded;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = core::utf8::trim(rest.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A fact query with no lines becomes an empty field rather than a missing one.
std::string first_or_empty(const std::vector<std::string>& lines) { return lines.empty() ? std::string() : lines[0]; }

}  // namespace

nlohmann::ordered_json error_report_json(const ErrorReport& r) {
  nlohmann::ordered_json j;
  j["installId"] = r.install_id;
  j["launcherVersion"] = r.launcher_version;
  j["os"] = r.os;
  j["osVersion"] = r.os_version;
  j["arch"] = r.arch;
  j["cpu"] = r.cpu;
  // Unknown memory is sent as JSON null, so the key is always present.
  j["ramMb"] = r.ram_mb ? nlohmann::ordered_json(*r.ram_mb) : nlohmann::ordered_json(nullptr);
  j["gpu"] = r.gpu;
  j["javaVersion"] = r.java_version;
  j["errorText"] = r.error_text;
  j["logLines"] = r.log_lines;
  return j;
}

// There are three outcomes. An empty argv, or a program that could not be started, gives nothing.
// A completed run gives its captured output. Any other run error gives empty output with the third
// field set.
std::optional<CommandOutput> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::nullopt;
  core::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  auto done = core::run_to_completion(std::move(spec), timeout);
  if (done) return CommandOutput{std::move(done->stdout_text), std::move(done->stderr_text), false};
  if (done.error().kind == core::RunError::Kind::Start) return std::nullopt;
  return CommandOutput{"", "", true};
}

std::string probe_java_version(const JavaProbe& probe) {
  // The environment lookup can be replaced; by default it reads the process environment as UTF-8.
  auto env = probe.env ? probe.env : [](const char* name) -> std::optional<std::string> {
    return core::env_utf8(name);
  };
  // Full paths only: a relative JAVA_HOME or a bare "java" would be looked
  // up from the current folder (and on Windows the launcher's own first).
  std::vector<std::string> candidates;
  // JAVA_HOME is tried before PATH, and only when it is valid UTF-8 and absolute. The candidate is
  // kept even if no java is there, because a failed start just moves on to the next one.
  if (auto home = env("JAVA_HOME"); home && core::utf8::is_valid(*home) && core::is_absolute_path_text(*home))
    candidates.push_back(core::path_utf8(core::utf8_path(*home) / "bin" / kJavaExe));
  if (auto found = core::find_program_on_path("java", core::ProgramSearchPath{env("PATH"), env("PATHEXT")}))
    candidates.push_back(core::path_utf8(*found));

  for (const auto& program : candidates) {
    // Without a runner nothing is executed and the answer is "not found".
    if (!probe.run) break;
    std::optional<CommandOutput> out = probe.run({program, "-version"}, probe.timeout);
    // A program that could not start falls through to the next candidate, and so does one that
    // printed only blank lines.
    if (!out) continue;
    // Java prints its version on standard error; some builds use standard output.
    const std::string& text = !out->out.empty() ? out->out : out->err;
    if (auto line = first_nonblank_line(text)) return *line;
  }
  return "not found";
}

std::vector<std::string> list_mod_entries(const std::optional<fs::path>& app_data_dir) {
  // Without a data folder the listing is the single entry "unknown"; an unopenable mods folder
  // gives one "unreadable (reason)" entry.
  if (!app_data_dir) return {"unknown"};
  const fs::path mods = *app_data_dir / "mods";
  std::error_code ec;
  fs::directory_iterator it(mods, ec);
  if (ec) return {fmt::format("unreadable ({})", ec.message())};
  std::vector<std::string> entries;
  // An error while stepping ends the listing. Entries found before it are kept, and only an empty
  // listing becomes "unreadable".
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = core::utf8::decode_lossy(core::path_utf8(it->path().filename()));
    // Only names ending in ".jar", case-sensitive, are listed; lossy decoding lets odd bytes still
    // show.
    if (!name.ends_with(".jar")) continue;
    // The listing's own size: a link is not followed, a folder counts 0.
    core::os::Status st;
    if (core::os::link_status(it->path(), st) != 0) continue;
    // Example entry: "sodium.jar (524288B)".
    auto size = st.kind == core::os::Status::Kind::directory ? 0 : st.size;
    entries.push_back(fmt::format("{} ({}B)", name, size));
  }
  if (ec && entries.empty()) return {fmt::format("unreadable ({})", ec.message())};
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Packs entries into comma-separated chunks of at most kReportModChunkChars characters, counted as
// UTF-8 characters rather than bytes. An entry longer than the limit still gets a chunk of its
// own.
std::vector<std::string> mod_listing_lines(const std::vector<std::string>& entries) {
  if (entries.empty()) return {"[report] mods: none"};
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_chars = 0;
  bool open = false;
  for (const auto& entry : entries) {
    std::size_t chars = core::utf8::count_chars(entry);
    // Example with a limit of 20: "a.jar (1B)" has 10 characters, and adding "b.jar (2B)" would
    // need 10+2+10=22, so b starts a new chunk.
    if (open && current_chars + 2 + chars <= kReportModChunkChars) {
      current += ", ";
      current += entry;
      current_chars += 2 + chars;
      continue;
    }
    if (open) chunks.push_back(std::move(current));
    current = entry;
    current_chars = chars;
    open = true;
  }
  // This is the last open chunk; entries is non-empty here, so it holds at least one entry.
  chunks.push_back(std::move(current));

  std::vector<std::string> lines;
  const std::size_t n = chunks.size();
  // At most kReportModChunkLines chunks are written, each numbered i/n against the full count; a
  // final line tells how many were dropped.
  for (std::size_t i = 0; i < n && i < kReportModChunkLines; ++i)
    lines.push_back(fmt::format("[report] mods {}/{}: {}", i + 1, n, chunks[i]));
  if (n > kReportModChunkLines)
    lines.push_back(fmt::format("[report] mods: {} more lines not shown", n - kReportModChunkLines));
  return lines;
}

std::vector<std::string> assemble_log_lines(const std::vector<std::string>& log_lines,
                                            const std::vector<std::string>& mod_lines) {
  const std::size_t m = mod_lines.size();
  // One line is reserved for the version and the rest after the mod lines goes to the log tail,
  // dropping its oldest lines first. If kReportMaxLines were 100 with 3 mod lines, 96 log lines
  // would be kept.
  const std::size_t keep = m >= kReportMaxLines - 1 ? 0 : kReportMaxLines - 1 - m;
  std::vector<std::string> out;
  std::size_t skip = log_lines.size() > keep ? log_lines.size() - keep : 0;
  out.insert(out.end(), log_lines.begin() + static_cast<std::ptrdiff_t>(skip), log_lines.end());
  out.push_back(fmt::format("[report] launcher {}", build_version()));
  // A listing can only outgrow the report if the limits above change; the
  // version line stays in any case.
  for (std::size_t i = 0; i < m && out.size() < kReportMaxLines; ++i) out.push_back(mod_lines[i]);
  return out;
}

ReportSources default_report_sources() {
  ReportSources s;
  // Only the data folder is set, so the facts, scrubber and log tail fall back to the live ones
  // during collection.
  s.app_data_dir = stored_app_data_dir();
  return s;
}

ErrorReport collect_error_report(std::string_view error_text, const ReportSources& sources) {
  std::unique_ptr<platform::SystemFacts> own_facts;
  platform::SystemFacts* facts = sources.facts;
  // When no facts are given, fresh ones are created for this report and owned by own_facts until
  // the call returns.
  if (facts == nullptr) {
    own_facts = platform::make_system_facts();
    facts = own_facts.get();
  }
  auto scrub = [&](std::string_view s) { return sources.scrub ? sources.scrub(s) : scrub_text(s); };

  ErrorReport r;
  r.launcher_version = build_version();
  r.os = std::string(kOsWord);
  r.arch = std::string(kArchWord);

  std::string os_version = first_or_empty(facts->lines(platform::FactQuery::OperatingSystem));
  std::string cpu = first_or_empty(facts->lines(platform::FactQuery::ProcessorName));
  auto ram_lines = facts->lines(platform::FactQuery::TotalMemoryMb);
  // Only the first line is parsed; no lines leaves ram_mb empty, which is sent as null.
  if (!ram_lines.empty()) r.ram_mb = platform::parse_whole_number(ram_lines[0]);
  // Adapter names are joined with "; ", so two adapters read "A; B".
  std::string gpu = join(facts->lines(platform::FactQuery::VideoAdapterNames), "; ");

  std::vector<std::string> tail = sources.log_tail ? sources.log_tail() : core::log_tail_snapshot();
  std::vector<std::string> mod_entries = list_mod_entries(sources.app_data_dir);

  // Each log line is scrubbed before it is cut to kReportLogLineChars characters, so the scrubber
  // sees the whole line.
  for (auto& line : tail) line = core::utf8::first_chars(scrub(line), kReportLogLineChars);
  std::vector<std::string> mod_lines = mod_listing_lines(mod_entries);
  // Mod lines are scrubbed but not cut.
  for (auto& line : mod_lines) line = scrub(line);
  r.log_lines = assemble_log_lines(tail, mod_lines);

  // The error text is likewise scrubbed first and then cut to kReportErrorTextChars characters.
  r.error_text = core::utf8::first_chars(scrub(error_text), kReportErrorTextChars);
  r.install_id = load_install_id(sources.app_data_dir);
  r.os_version = scrub(os_version);
  r.cpu = scrub(cpu);
  r.gpu = scrub(gpu);
  r.java_version = scrub(probe_java_version(sources.java));
  return r;
}

namespace {

// Only std::exception is caught, and its message is prefixed with "failed to build report: ".
std::expected<ErrorReport, std::string> try_collect(std::string_view error_text, const ReportSources& sources) {
  try {
    return collect_error_report(error_text, sources);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to build report: {}", e.what()));
  }
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> preview_error_report(std::string_view error_text,
                                                                       const ReportSources& sources) {
  auto report = try_collect(error_text, sources);
  if (!report) return std::unexpected(report.error());
  return error_report_json(*report);
}

std::string error_report_url(std::string_view api_base_url) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return fmt::format("{}/v1/launcher/error-report", api_base_url);
}

std::expected<void, std::string> post_error_report(const ErrorReport& report, std::string_view api_base_url,
                                                   const core::HttpClient& client, std::chrono::milliseconds timeout) {
  core::HttpRequest request;
  request.method = core::HttpMethod::Post;
  request.url = error_report_url(api_base_url);
  request.headers.add("Content-Type", "application/json");
  // The dump is compact, and invalid UTF-8 in any field is replaced instead of throwing, so a bad
  // byte cannot stop the send.
  request.body = error_report_json(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.timeout = timeout;

  // The answer's body is of no interest: stop at the head.
  std::optional<int> status;
  // The head callback records the status and returns false to stop there; the body callback
  // refuses any data as well.
  auto sent = client.send_streaming(
      request,
      [&](const core::HttpHead& head) {
        status = head.status;
        return false;
      },
      [](std::string_view) { return false; });
  // No head at all means no answer came, and the client's error text is reported.
  if (!status) return std::unexpected(fmt::format("could not send report: {}", sent.error().text()));
  // Only 2xx counts as accepted; any other status is reported with its status text.
  if (*status < 200 || *status > 299)
    return std::unexpected(fmt::format("report server answered {}", core::status_text(*status)));
  return {};
}

std::expected<void, std::string> send_error_report(std::string_view error_text, std::string_view api_base_url,
                                                   const core::HttpClient& client, const ReportSources& sources,
                                                   std::chrono::milliseconds timeout) {
  // Collection finishes before any network use, so a failed collection never reaches the server.
  auto report = try_collect(error_text, sources);
  if (!report) return std::unexpected(report.error());
  return post_error_report(*report, api_base_url, client, timeout);
}

}  // namespace shell
