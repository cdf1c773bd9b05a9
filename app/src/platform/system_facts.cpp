/*
 * Answers fact queries on Windows by running PowerShell once per query and turning what it printed
 * into trimmed lines. lines() builds the argument vector with powershell_command and runs it under
 * the configured time-out, through the injected runner or else run_for_output. It then splits the
 * output with powershell_lines and, for one-line queries, keeps only the first line.
 */
#include "platform/system_facts.hpp"

#include <algorithm>
#include <thread>

#include "core/process.hpp"

namespace platform {

std::string_view windows_query_script(FactQuery query) {
  switch (query) {
    case FactQuery::OperatingSystem:
      return "(Get-CimInstance Win32_OperatingSystem | ForEach-Object { $_.Caption + ' ' + $_.Version })";
    case FactQuery::ProcessorName:
      return "(Get-CimInstance Win32_Processor | Select-Object -First 1).Name";
    case FactQuery::TotalMemoryMb:
      return "[math]::Round((Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory / 1MB)";
    case FactQuery::VideoAdapterNames:
      return "(Get-CimInstance Win32_VideoController).Name";
    case FactQuery::VideoAdapters:
      return "Get-CimInstance Win32_VideoController | ForEach-Object { $_.Name + '|' + $_.AdapterRAM }";
  }
  // Reached only for a value outside the enumerators, which gets an empty script.
  return {};
}

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  // A lone "+" is empty after this and is refused below, as is empty input.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying so the value never wraps: with value 1844674407370955161, digit 5
    // passes because (UINT64_MAX - 5) / 10 equals the value, giving UINT64_MAX, while digit 6
    // gives 1844674407370955160, smaller than the value, so it is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> powershell_command(const std::string& powershell, FactQuery query) {
  std::string command = "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";
  command += windows_query_script(query);
  return {powershell, "-NoProfile", "-NonInteractive", "-Command", std::move(command)};
}

std::vector<std::string> powershell_lines(std::string_view output) {
  // A byte order mark when the console's encoding is set to UTF-8.
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Without a further line feed, the rest is the last line and is consumed whole.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const auto first = line.find_first_not_of(kBlank);
    // Lines of blanks only, a lone carriage return among them, are dropped; for example "a\r\n\r\n
    // b \n" gives "a" and "b".
    if (first == std::string_view::npos) continue;
    lines.emplace_back(line.substr(first, line.find_last_not_of(kBlank) - first + 1));
  }
  return lines;
}

namespace {

// PowerShell's exit status says nothing useful here: only what it printed counts.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  core::ProcessSpec spec;
  // at() throws on an empty vector; powershell_command always gives five elements.
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stderr_mode = core::OutputMode::Discard;
  auto done = core::run_to_completion(std::move(spec), timeout);
  if (!done) return std::nullopt;
  return std::move(done->stdout_text);
}

class WindowsSystemFacts final : public SystemFacts {
 public:
  explicit WindowsSystemFacts(WindowsFactsOptions o) : o_(std::move(o)) {}

  std::vector<std::string> lines(FactQuery query) override {
    // Without a PowerShell path, nothing is run at all.
    if (o_.powershell.empty()) return {};
    const auto argv = powershell_command(o_.powershell, query);
    auto out = o_.run_command ? o_.run_command(argv, o_.command_timeout) : run_for_output(argv, o_.command_timeout);
    if (!out) return {};
    auto lines = powershell_lines(*out);
    // One-line answers take the first line only, whatever else was printed.
    if (query != FactQuery::VideoAdapterNames && query != FactQuery::VideoAdapters && lines.size() > 1)
      lines.resize(1);
    return lines;
  }

  // hardware_concurrency may report 0 when unknown; the floor keeps the promised minimum of 1.
  std::uint32_t logical_processors() override { return std::max(1u, std::thread::hardware_concurrency()); }

 private:
  WindowsFactsOptions o_;
};

}  // namespace

std::unique_ptr<SystemFacts> make_windows_system_facts(WindowsFactsOptions options) {
  return std::make_unique<WindowsSystemFacts>(std::move(options));
}

}  // namespace platform
