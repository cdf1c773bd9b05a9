/*
 * Tests the Linux system facts against recorded machine trees under TESTDATA_DIR/report/facts and
 * against the machine running the test. make_linux_system_facts reads files below the given root
 * and asks lspci through a command runner, which the tests replace with a fake that records each
 * argument vector and returns recorded output or nothing. Each query answers as lines, adapters as
 * name|value, with VideoAdapterNames giving the names alone.
 */
#include "platform/system_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using platform::FactQuery;
using Lines = std::vector<std::string>;

std::filesystem::path machine(const char* name) {
  return std::filesystem::path(TESTDATA_DIR) / "report" / "facts" / name;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A runner that answers lspci from the machine's recorded output.
struct FakeLspci {
  // Left empty, the runner answers nothing, as when lspci is not installed.
  std::optional<std::string> output;
  std::vector<std::vector<std::string>> calls;
  platform::FactCommandRunner runner() {
    // Captures this, so the FakeLspci has to outlive the facts that use its runner.
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      calls.push_back(argv);
      return output;
    };
  }
};

// Expected lines for each query on one recorded machine; an empty list means the query gives no
// lines.
struct MachineCase {
  const char* machine;
  bool lspci_installed;
  Lines os, cpu, memory, adapters;
};

// Names each parameter in the test output, as desktop+lspci or desktop.
void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.machine << (c.lspci_installed ? "+lspci" : ""); }

class Machines : public ::testing::TestWithParam<MachineCase> {};

TEST_P(Machines, AnswerInTheWindowsShapes) {
  const MachineCase& c = GetParam();
  FakeLspci lspci;
  if (c.lspci_installed) lspci.output = read_file(machine(c.machine) / "lspci.txt");
  auto facts = platform::make_linux_system_facts({.root = machine(c.machine), .run_command = lspci.runner()});

  EXPECT_EQ(facts->lines(FactQuery::OperatingSystem), c.os);
  EXPECT_EQ(facts->lines(FactQuery::ProcessorName), c.cpu);
  EXPECT_EQ(facts->lines(FactQuery::TotalMemoryMb), c.memory);
  EXPECT_EQ(facts->lines(FactQuery::VideoAdapters), c.adapters);
  Lines names;
  // Each name is its adapter line up to the last bar, so vc4-drm display adapter| gives vc4-drm
  // display adapter.
  for (const auto& a : c.adapters) names.push_back(a.substr(0, a.rfind('|')));
  EXPECT_EQ(facts->lines(FactQuery::VideoAdapterNames), names);
}

// The two desktop cases differ only in lspci: with it the adapters carry its vendor and model
// names, without it a short vendor name, display adapter and the ids in brackets. The bare tree
// yields only a kernel line, and a missing tree yields no lines at all.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Machines,
    ::testing::Values(
        // 32779776 kB is 32011.5 MiB: halves round to the even neighbour, as Windows does.
        MachineCase{"desktop",
                    true,
                    {"Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"},
                    {"AMD Ryzen 7 5800X 8-Core Processor"},
                    {"32012"},
                    {"Intel Corporation AlderLake-S GT1 [UHD Graphics 770]|",
                     "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]|"}},
        MachineCase{"desktop",
                    false,
                    {"Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"},
                    {"AMD Ryzen 7 5800X 8-Core Processor"},
                    {"32012"},
                    {"Intel display adapter [8086:4680]|", "NVIDIA display adapter [10de:2504]|"}},
        // 16384512 kB is 16000.5 MiB and stays at the even 16000.
        MachineCase{"amd",
                    false,
                    {"Fedora Linux 39 (Workstation \"Edition\") 6.6.8-200.fc39.x86_64"},
                    {"AMD Ryzen 5 5600X 6-Core Processor"},
                    {"16000"},
                    {"AMD display adapter [1002:73df]|12868124672"}},
        MachineCase{"board",
                    false,
                    {"Raspbian GNU/Linux 11 (bullseye) 6.1.21-v7l+"},
                    {"ARMv7 Processor rev 3 (v7l)"},
                    {"3838"},
                    {"vc4-drm display adapter|"}},
        MachineCase{"bare", false, {"Linux 5.10.0"}, {}, {}, {}},
        MachineCase{"missing-machine", false, {}, {}, {}, {}}));

// Both desktop adapters are named from a single lspci run, given as an argument vector with the
// configured lspci path rather than a shell line.
TEST(SystemFacts, LspciAskedOnceForAllAdaptersWithArgumentVector) {
  FakeLspci lspci;
  lspci.output = read_file(machine("desktop") / "lspci.txt");
  auto facts = platform::make_linux_system_facts(
      {.root = machine("desktop"), .lspci = "/opt/pci/lspci", .run_command = lspci.runner()});
  facts->lines(FactQuery::VideoAdapterNames);
  ASSERT_EQ(lspci.calls.size(), 1u);
  EXPECT_EQ(lspci.calls[0], (Lines{"/opt/pci/lspci", "-mm", "-D"}));

  // Without PCI display controllers there is nothing to ask.
  auto board = platform::make_linux_system_facts({.root = machine("board"), .run_command = lspci.runner()});
  board->lines(FactQuery::VideoAdapterNames);
  EXPECT_EQ(lspci.calls.size(), 1u);
}

TEST(SystemFacts, ThisMachine) {
  auto facts = platform::make_system_facts();
  Lines os = facts->lines(FactQuery::OperatingSystem);
  ASSERT_EQ(os.size(), 1u);
  std::string release = read_file("/proc/sys/kernel/osrelease");
  // Drops the trailing newline the proc file ends with.
  release.erase(release.find_last_not_of("\n") + 1);
  EXPECT_TRUE(os[0].ends_with(" " + release)) << os[0];

  Lines cpu = facts->lines(FactQuery::ProcessorName);
  ASSERT_EQ(cpu.size(), 1u);
  EXPECT_FALSE(cpu[0].empty());

  Lines mem = facts->lines(FactQuery::TotalMemoryMb);
  ASSERT_EQ(mem.size(), 1u);
  auto mib = platform::parse_whole_number(mem[0]);
  ASSERT_TRUE(mib);
  // Both factors are widened before multiplying so the byte count cannot overflow a 32-bit long;
  // shifting by 20 gives MiB, matched within one for rounding.
  auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_NEAR(static_cast<double>(*mib), static_cast<double>(pages >> 20), 1.0);

  EXPECT_EQ(facts->logical_processors(), static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  for (const auto& line : facts->lines(FactQuery::VideoAdapters)) EXPECT_NE(line.find('|'), std::string::npos);
}

}  // namespace

namespace {

// The real lspci names the adapters: every PCI device of this machine is
// made to look like a display controller in a copied tree.
TEST(SystemFacts, RealLspciNamesEverySlot) {
  namespace fs = std::filesystem;
  const fs::path real = "/sys/bus/pci/devices";
  std::error_code ec;
  if (!fs::exists(real, ec) || fs::is_empty(real, ec)) GTEST_SKIP() << "no PCI devices on this machine";
  fs::path root = fs::temp_directory_path() / ("facts-" + std::to_string(::getpid()));
  Lines slots;
  for (const auto& e : fs::directory_iterator(real)) {
    fs::path copy = root / "sys/bus/pci/devices" / e.path().filename();
    fs::create_directories(copy);
    // Each copied device keeps its real vendor and device ids but gets a display controller class.
    std::ofstream(copy / "class") << "0x030000\n";
    std::ofstream(copy / "vendor") << read_file(e.path() / "vendor");
    std::ofstream(copy / "device") << read_file(e.path() / "device");
    slots.push_back(e.path().filename().string());
  }
  // Only the root is set, leaving the command runner at its default, so the real lspci is asked.
  platform::LinuxFactsOptions options;
  options.root = root;
  Lines names = platform::make_linux_system_facts(options)->lines(FactQuery::VideoAdapterNames);
  // The copy is removed before the assertions so a failure leaves no tree behind.
  fs::remove_all(root, ec);
  ASSERT_EQ(names.size(), slots.size());
  // No name may be the fallback form, so lspci has to have named every slot.
  for (const auto& name : names) EXPECT_EQ(name.find("display adapter ["), std::string::npos) << name;
}

}  // namespace
