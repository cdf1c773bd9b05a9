// The hardware profile from a Linux machine's /proc and /sys.
#include "provision/hardware.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "provision/machine_test_support.hpp"

namespace provision {
namespace {

using namespace provision::testing;

// A scratch folder standing in for the filesystem root; paths given to put are relative to it,
// such as proc/meminfo.
struct Tree {
  ScratchDir dir;
  void put(const std::string& rel, const std::string& text) { write_text(dir / rel, text); }
};

TEST(HwProfileOnLinux, ReadsAFakeProcAndSysTree) {
  Tree t;
  // 16777216 kB divided by 1024 is the 16384 MiB expected below; the MemFree line plays no part.
  t.put("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
  // Class 0x030000 marks a display controller. The Intel device at 00:02.0 comes first, but the
  // AMD card at 03:00.0 is the one expected.
  t.put("sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
  t.put("sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
  t.put("sys/bus/pci/devices/0000:00:02.0/device", "0x4680\n");
  t.put("sys/bus/pci/devices/0000:03:00.0/class", "0x030000\n");
  t.put("sys/bus/pci/devices/0000:03:00.0/vendor", "0x1002\n");
  t.put("sys/bus/pci/devices/0000:03:00.0/device", "0x73df\n");
  // 12868124672 bytes is exactly 12272 MiB, the VRAM expected below.
  t.put("sys/bus/pci/devices/0000:03:00.0/mem_info_vram_total", "12868124672\n");
  t.put("sys/bus/pci/devices/0000:03:00.1/class", "0x040300\n");  // its sound function
  std::vector<std::string> lspci_calls;
  auto facts = platform::make_linux_system_facts(
      {.root = t.dir.path(),
       .run_command = [&](const std::vector<std::string>& argv, std::chrono::milliseconds) -> std::optional<std::string> {
         // Each call is recorded so the test can confirm the command runner was used at all.
         lspci_calls.push_back(argv.front());
         // The expected model is the vendor and device fields of the 03:00.0 line, joined by one
         // space.
         return "0000:00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"AlderLake-S GT1 [UHD Graphics 770]\"\n"
                "0000:03:00.0 \"VGA compatible controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" "
                "\"Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]\"\n";
       }});

  HwProfile p = detect_hw_profile(*facts);
  EXPECT_EQ(p.ram_mb, 16384u);
  // The core count comes from the same facts object, so this check holds on any machine.
  EXPECT_EQ(p.cpu_cores, facts->logical_processors());
  EXPECT_EQ(p.gpu_vendor, "amd");
  EXPECT_EQ(p.gpu_model, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]");
  EXPECT_EQ(p.vram_mb, 12272u);
  EXPECT_FALSE(p.integrated);
  EXPECT_FALSE(p.software);
  EXPECT_FALSE(lspci_calls.empty());
}

TEST(HwProfileOnLinux, WithoutLspciTheVendorIdsStillClassify) {
  Tree t;
  t.put("proc/meminfo", "MemTotal: 8388608 kB\n");
  t.put("sys/bus/pci/devices/0000:01:00.0/class", "0x030000\n");
  t.put("sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
  t.put("sys/bus/pci/devices/0000:01:00.0/device", "0x2504\n");
  auto facts = platform::make_linux_system_facts(
      {.root = t.dir.path(),
       .run_command = [](const std::vector<std::string>&, std::chrono::milliseconds) -> std::optional<std::string> {
         // With no program output, the 0x10de vendor id alone must still yield nvidia and a
         // discrete adapter.
         return std::nullopt;  // not installed
       }});
  HwProfile p = detect_hw_profile(*facts);
  EXPECT_EQ(p.ram_mb, 8192u);
  EXPECT_EQ(p.gpu_vendor, "nvidia");
  EXPECT_FALSE(p.integrated);
}

// Runs against the real machine, so only cross-checks against sysconf and the allowed vendor words
// are possible.
TEST(HwProfileOnLinux, ThisMachine) {
  auto facts = platform::make_system_facts();
  HwProfile p = detect_hw_profile(*facts);
  EXPECT_EQ(p.cpu_cores, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  ASSERT_TRUE(p.ram_mb.has_value());
  auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
  auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Pages times page size, shifted right by 20, gives MiB; up to 2 MiB of difference from the
  // detected value is allowed.
  EXPECT_NEAR(static_cast<double>(*p.ram_mb), static_cast<double>(pages * page >> 20), 2.0);
  const std::set<std::string> vendors{"nvidia", "intel", "apple", "amd", "software", "unknown"};
  EXPECT_TRUE(vendors.contains(p.gpu_vendor)) << p.gpu_vendor;
  // An adapter with no model text must be reported as the unknown vendor.
  if (p.gpu_model.empty()) {
    EXPECT_EQ(p.gpu_vendor, "unknown");
  }
}

}  // namespace
}  // namespace provision
