// Facts about the computer (operating system, processor, memory, video
// adapters) for the error report and the hardware profile.
//
// Each question is answered as the Windows CIM query for it would answer:
// a list of non-empty, trimmed lines of the same shape, so every caller
// parses the answer the same way whatever the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class FactQuery {
  OperatingSystem,    // one line: "<product name> <version>"
  ProcessorName,      // one line: the first processor's name
  TotalMemoryMb,      // one line: total physical memory in MiB, a whole number
  VideoAdapterNames,  // one line per adapter: its name
  VideoAdapters,      // one line per adapter: "<name>|<adapter memory in bytes, or nothing>"
};

// The PowerShell command text that answers the query on Windows.
std::string_view windows_query_script(FactQuery query);

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // Blocking (reads files, may run a helper program with a time-out) and
  // never fails: a fact that cannot be had gives no lines.
  virtual std::vector<std::string> lines(FactQuery query) = 0;
  // Logical processors the system reports (at least 1).
  virtual std::uint32_t logical_processors() = 0;
};

// A plain unsigned whole number: an optional leading "+", then decimal digits
// only, within 64 bits.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// Runs a helper program (argument vector, never a shell) and gives its
// standard output, or nothing when it could not run or overran the time-out.
using FactCommandRunner =
    std::function<std::optional<std::string>(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

struct LinuxFactsOptions {
  // Where /etc, /proc and /sys are found (tests point it at a fixture tree).
  std::filesystem::path root = "/";
  // Names the video adapters when installed; without it a short vendor table
  // and the PCI ids stand in.
  std::string lspci = "lspci";
  std::chrono::milliseconds command_timeout{5000};
  // Empty: the platform's process runner.
  FactCommandRunner run_command;
};

struct WindowsFactsOptions {
  // The program by full path: a bare name would be looked for in the
  // program's own folder and the current folder first, where anything can
  // lie (a Downloads folder). Empty: no fact is asked.
  std::string powershell;
  // PowerShell's start-up and a CIM query take seconds on a slow machine;
  // a run past this counts as no answer instead of holding a thread.
  std::chrono::milliseconds command_timeout{60000};
  // Empty: the platform's process runner.
  FactCommandRunner run_command;
};

// The argument vector that asks PowerShell one query. The command first sets
// the console's output encoding to UTF-8 (no byte order mark), so that names
// in any language arrive as the UTF-8 the caller decodes.
std::vector<std::string> powershell_command(const std::string& powershell, FactQuery query);

#ifdef _WIN32
// Windows PowerShell as the system installs it:
// <system folder>\WindowsPowerShell\v1.0\powershell.exe; empty when the
// system folder cannot be had.
std::string system_powershell();
#endif

// PowerShell's standard output as answer lines: split at line feeds, a
// carriage return before one dropped, each line trimmed, empty lines left
// out. Nothing printed gives no lines, which callers read as "unknown".
std::vector<std::string> powershell_lines(std::string_view output);

// Answers from PowerShell's CIM queries.
std::unique_ptr<SystemFacts> make_windows_system_facts(WindowsFactsOptions options = {});

// Answers from /etc/os-release, /proc and /sys (and lspci when present).
std::unique_ptr<SystemFacts> make_linux_system_facts(LinuxFactsOptions options = {});

// The provider for the platform the program runs on.
std::unique_ptr<SystemFacts> make_system_facts();

}  // namespace platform
