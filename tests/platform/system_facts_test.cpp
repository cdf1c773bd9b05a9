// The Windows answers: PowerShell's printed output as the lines every caller
// reads. The outputs below are as Windows 10 and 11 print them.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/system_facts.hpp"

namespace {

using platform::FactQuery;
using Lines = std::vector<std::string>;

// Each row pairs raw PowerShell output with the lines powershell_lines must return. Line ends
// (CRLF or LF) and trailing blanks are cut. Blank or whitespace-only lines are dropped. A leading
// UTF-8 byte order mark is removed while other multibyte text stays as it is. A last line with no
// line end still counts, and empty output gives no lines at all.
TEST(PowerShellFacts, OutputBecomesTrimmedLines) {
  struct Row {
    const char* what;
    std::string_view output;
    Lines lines;
  };
  const Row rows[] = {
      {"operating system", "Microsoft Windows 11 Pro 10.0.22631\r\n", {"Microsoft Windows 11 Pro 10.0.22631"}},
      // WMI pads some processor names with blanks.
      {"processor", "AMD Ryzen 7 5800X 8-Core Processor             \r\n", {"AMD Ryzen 7 5800X 8-Core Processor"}},
      {"memory", "32693\r\n", {"32693"}},
      {"two adapters and a blank line",
       "NVIDIA GeForce RTX 3060\r\n\r\nIntel(R) UHD Graphics 770\r\n",
       {"NVIDIA GeForce RTX 3060", "Intel(R) UHD Graphics 770"}},
      {"adapter memory, one unknown",
       "NVIDIA GeForce RTX 3060|4293918720\r\nMicrosoft Remote Display Adapter|\r\n",
       {"NVIDIA GeForce RTX 3060|4293918720", "Microsoft Remote Display Adapter|"}},
      {"UTF-8 console with a byte order mark", "\xEF\xBB\xBFRadeon\xE2\x84\xA2 RX 6700 XT\n",
       {"Radeon\xE2\x84\xA2 RX 6700 XT"}},
      {"last line without a line end", "Microsoft Windows 10 Home 10.0.19045", {"Microsoft Windows 10 Home 10.0.19045"}},
      {"nothing printed", "", {}},
      {"only blank lines", "\r\n  \r\n\t\n", {}},
  };
  // The row's label is streamed into the failure message, so a failing case names itself.
  for (const Row& r : rows) EXPECT_EQ(platform::powershell_lines(r.output), r.lines) << r.what;
}

// Records every argv it is run with. It answers by checking whether the last argument ends with
// the script of each stored query. A query with no stored answer, or one stored as nullopt, yields
// nullopt, the same as a PowerShell that could not be started.
struct FakePowerShell {
  std::map<FactQuery, std::optional<std::string>> answers;
  std::vector<std::vector<std::string>> calls;
  // The lambda captures this, so the FakePowerShell must outlive every facts object built from its
  // runner.
  platform::FactCommandRunner runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) -> std::optional<std::string> {
      calls.push_back(argv);
      for (const auto& [query, answer] : answers)
        if (argv.back().ends_with(platform::windows_query_script(query))) return answer;
      return std::nullopt;
    };
  }
};

TEST(PowerShellFacts, EachQueryRunsPowerShellWithItsScript) {
  FakePowerShell ps;
  ps.answers[FactQuery::OperatingSystem] = "Microsoft Windows 11 Home 10.0.26100\r\n";
  ps.answers[FactQuery::VideoAdapters] = "AMD Radeon(TM) Graphics|536870912\r\nNVIDIA GeForce RTX 4060 Laptop GPU|\r\n";
  auto facts = platform::make_windows_system_facts({.powershell = "C:\\ps\\powershell.exe", .run_command = ps.runner()});

  EXPECT_EQ(facts->lines(FactQuery::OperatingSystem), (Lines{"Microsoft Windows 11 Home 10.0.26100"}));
  ASSERT_EQ(ps.calls.size(), 1u);
  // The expected command line is the configured path, then -NoProfile, -NonInteractive and
  // -Command, then one script. The script switches console output to UTF-8 without a byte order
  // mark before the CIM query runs.
  EXPECT_EQ(ps.calls[0], (Lines{"C:\\ps\\powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
                                "(Get-CimInstance Win32_OperatingSystem | ForEach-Object { $_.Caption + ' ' + $_.Version })"}));
  EXPECT_EQ(facts->lines(FactQuery::VideoAdapters),
            (Lines{"AMD Radeon(TM) Graphics|536870912", "NVIDIA GeForce RTX 4060 Laptop GPU|"}));
  // No stored answer covers this query, yet the count must still come out as at least one.
  EXPECT_GE(facts->logical_processors(), 1u);
}

// Wine's PowerShell prints nothing, and a machine without PowerShell cannot
// run it: both are an unknown fact, never an answer.
TEST(PowerShellFacts, NoOutputIsUnknown) {
  FakePowerShell ps;
  ps.answers[FactQuery::TotalMemoryMb] = "";
  ps.answers[FactQuery::ProcessorName] = "\r\n";
  ps.answers[FactQuery::OperatingSystem] = std::nullopt;
  auto facts = platform::make_windows_system_facts({.powershell = "powershell.exe", .run_command = ps.runner()});
  // Four ways to get nothing, and all must give empty lines: an empty string, a lone line end, a
  // runner that returns nullopt, and a query with no stored answer (VideoAdapterNames).
  for (FactQuery q : {FactQuery::TotalMemoryMb, FactQuery::ProcessorName, FactQuery::OperatingSystem,
                      FactQuery::VideoAdapterNames})
    EXPECT_TRUE(facts->lines(q).empty()) << static_cast<int>(q);
}

// A one-line fact stays one line when PowerShell prints more (several
// processor sockets, a warning on standard output).
TEST(PowerShellFacts, OneLineFactsTakeTheFirstLine) {
  FakePowerShell ps;
  ps.answers[FactQuery::ProcessorName] = "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\r\nIntel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\r\n";
  ps.answers[FactQuery::VideoAdapterNames] = "Intel(R) UHD Graphics 630\r\nNVIDIA Quadro P620\r\n";
  auto facts = platform::make_windows_system_facts({.powershell = "powershell.exe", .run_command = ps.runner()});
  EXPECT_EQ(facts->lines(FactQuery::ProcessorName), (Lines{"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz"}));
  // VideoAdapterNames is not a one-line fact, so both adapter lines are kept, while the doubled
  // processor name shrinks to its first line.
  EXPECT_EQ(facts->lines(FactQuery::VideoAdapterNames), (Lines{"Intel(R) UHD Graphics 630", "NVIDIA Quadro P620"}));
}

TEST(SystemFacts, WholeNumbers) {
  struct Row {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Only ASCII digits, with at most one leading '+', are accepted, up to UINT64_MAX. One more than
  // that overflows to nullopt. A decimal point, a minus sign, a lone sign, the empty string, a
  // leading space and an exponent are all refused.
  for (const Row& r : std::initializer_list<Row>{{"16384", 16384},
                                                 {"+16384", 16384},
                                                 {"18446744073709551615", UINT64_MAX},
                                                 {"18446744073709551616", std::nullopt},
                                                 {"16384.0", std::nullopt},
                                                 {"-1", std::nullopt},
                                                 {"+", std::nullopt},
                                                 {"", std::nullopt},
                                                 {" 5", std::nullopt},
                                                 {"1e3", std::nullopt}})
    EXPECT_EQ(platform::parse_whole_number(r.text), r.value) << r.text;
}

}  // namespace
