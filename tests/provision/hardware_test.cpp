/*
 * Tests turning adapter lines and memory facts into a HwProfile, and caching it. parse_gpu_line
 * splits a "name|bytes" line, and classify_gpu derives the vendor, integrated and software flags.
 * detect_hw_profile picks one adapter from FakeFacts lines and adds memory and cores.
 * load_hw_profile stores the result in hardware.json under a "ram|cores|system" fingerprint and
 * reuses it only while that matches and it is under 30 days old. A ManualClock keeps the written
 * saved_at predictable.
 */
#include "provision/hardware.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "provision/machine_test_support.hpp"
#include "skip_reasons.hpp"

namespace provision {
// The cache's fingerprint ends with the system's name.
#ifdef _WIN32
#define OS_WORD "windows"
#else
// Spliced into expected fingerprints by literal concatenation, as in "16384|8|" OS_WORD.
#define OS_WORD "linux"
#endif

namespace {

using namespace provision::testing;
using Lines = std::vector<std::string>;

// Bytes become whole MiB with the remainder dropped: 4293918720 / 1048576 is 4095, and 1048575
// bytes gives a known 0. A leading '+' and surrounding blanks are accepted. An empty, negative,
// exponent-form or over-64-bit size keeps the name but leaves VRAM unknown, as does a second bar.
// A line with no bar is rejected entirely.
TEST(ParseGpuLine, ReadsNameAndWholeMebibytes) {
  struct Case {
    std::string line;
    std::optional<GpuLine> parsed;
  } cases[] = {
      {"NVIDIA GeForce RTX 3060|4293918720", GpuLine{"NVIDIA GeForce RTX 3060", 4095}},  // 1 MiB short of 4 GiB
      {"Tiny|1048575", GpuLine{"Tiny", 0}},                                              // known, not unknown
      {"Card|", GpuLine{"Card", std::nullopt}},
      {"Card| +1048576 ", GpuLine{"Card", 1}},
      {"Card|-1048576", GpuLine{"Card", std::nullopt}},
      {"Card|1e9", GpuLine{"Card", std::nullopt}},
      {"Card|99999999999999999999", GpuLine{"Card", std::nullopt}},  // beyond 64 bits
      {" Spaced Name |2097152", GpuLine{" Spaced Name ", 2}},          // the name is kept as given
      {"A|B|3", GpuLine{"A", std::nullopt}},
      {"No separator", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gpu_line(c.line), c.parsed) << c.line;
}

// AMD Radeon(TM) Graphics is integrated with unknown or 2048 MiB VRAM but discrete at 3072. RX,
// Pro, R9 and R7 260X names are discrete even with little or no VRAM. Among the Intel rows only
// "Intel Arc A770" is discrete. Virtual and software renderers set both flags, checked before the
// vendor name, as the NVIDIA virtio row shows. The Basic Display Adapter gets the software vendor
// without the software flag, and unrecognised vendors count as integrated.
TEST(ClassifyGpu, VendorIntegratedAndSoftware) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> vram;
    GpuClass expected;
  } cases[] = {
      {"NVIDIA GeForce RTX 4070", 12282, {"nvidia", false, false}},
      {"Quadro P620", std::nullopt, {"nvidia", false, false}},
      {"Intel(R) UHD Graphics 770", 1024, {"intel", true, false}},
      {"Intel(R) Arc(TM) A770 Graphics", 16288, {"intel", true, false}},  // "arc" without the blank
      {"Intel Arc A770", 16288, {"intel", false, false}},
      {"Intel Arc Graphics", 2048, {"intel", true, false}},
      {"Apple M2", std::nullopt, {"apple", true, false}},
      {"AMD Radeon(TM) Graphics", std::nullopt, {"amd", true, false}},
      {"AMD Radeon(TM) Graphics", 2048, {"amd", true, false}},
      {"AMD Radeon(TM) Graphics", 3072, {"amd", false, false}},
      {"AMD Radeon RX 6700 XT", 512, {"amd", false, false}},
      {"AMD Radeon Pro W6600", std::nullopt, {"amd", false, false}},
      {"AMD Radeon R9 290", std::nullopt, {"amd", false, false}},
      {"AMD Radeon R7 260X", std::nullopt, {"amd", false, false}},
      {"AMD Radeon R7 Graphics", std::nullopt, {"amd", true, false}},
      {"Radeon R9 Fury", std::nullopt, {"amd", false, false}},
      {"ATI Mobility Radeon", std::nullopt, {"amd", true, false}},
      {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 22", 12272, {"amd", false, false}},
      {"Microsoft Basic Render Driver", std::nullopt, {"software", true, true}},
      {"Microsoft Basic Display Adapter", std::nullopt, {"software", true, false}},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, {"software", true, true}},
      {"VMware SVGA 3D", std::nullopt, {"software", true, true}},
      {"VirtualBox Graphics Adapter", std::nullopt, {"software", true, true}},
      {"Red Hat Virtio GPU", std::nullopt, {"software", true, true}},
      {"QEMU display adapter [1234:1111]", std::nullopt, {"software", true, true}},
      {"NVIDIA GeForce (virtio passthrough)", std::nullopt, {"software", true, true}},  // renderer rule first
      {"Matrox G200eR2", 16, {"unknown", true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_gpu(c.name, c.vram), c.expected) << c.name;
}

struct DetectCase {
  const char* name;
  Lines adapters;
  std::string vendor, model;
  std::optional<std::uint64_t> vram;
  bool integrated, software;
};

class DetectTable : public ::testing::TestWithParam<DetectCase> {};

// Memory and cores are fixed at 16384 MiB and 12, so every case also checks that choosing an
// adapter leaves them untouched.
TEST_P(DetectTable, ChoosesAndClassifiesTheAdapter) {
  const DetectCase& c = GetParam();
  FakeFacts facts(16384, 12, c.adapters);
  HwProfile p = detect_hw_profile(facts);
  EXPECT_EQ(p.gpu_vendor, c.vendor);
  EXPECT_EQ(p.gpu_model, c.model);
  EXPECT_EQ(p.vram_mb, c.vram);
  EXPECT_EQ(p.integrated, c.integrated);
  EXPECT_EQ(p.software, c.software);
  EXPECT_EQ(p.ram_mb, 16384u);
  EXPECT_EQ(p.cpu_cores, 12u);
}

// A discrete adapter replaces an earlier integrated one, and the first of two discrete adapters
// stays. The Basic Display Adapter ties with integrated, so the earlier line wins. A software
// renderer yields to any later real adapter but never displaces an earlier one. Lines without a
// bar are skipped, and no adapter gives unknown, an empty model and integrated.
INSTANTIATE_TEST_SUITE_P(
    Adapters, DetectTable,
    ::testing::Values(
        DetectCase{"DiscreteBeatsEarlierIntegrated",
                   {"Intel(R) UHD Graphics 630|1073741824", "NVIDIA GeForce GTX 1660|6442450944"},
                   "nvidia", "NVIDIA GeForce GTX 1660", 6144, false, false},
        DetectCase{"FirstOfTwoDiscreteStays",
                   {"NVIDIA GeForce RTX 3080|10737418240", "AMD Radeon RX 6800|17163091968"},
                   "nvidia", "NVIDIA GeForce RTX 3080", 10240, false, false},
        DetectCase{"BasicDisplayAdapterTiesWithIntegrated",
                   {"Microsoft Basic Display Adapter|", "Intel(R) UHD Graphics|1073741824"},
                   "software", "Microsoft Basic Display Adapter", std::nullopt, true, false},
        DetectCase{"SoftwareRendererReplacedByAnyRealAdapter",
                   {"llvmpipe (LLVM 15)|", "Intel(R) HD Graphics 4000|"},
                   "intel", "Intel(R) HD Graphics 4000", std::nullopt, true, false},
        DetectCase{"LaterSoftwareRendererNeverWins",
                   {"Matrox G200|", "VMware SVGA 3D|4294967296"},
                   "unknown", "Matrox G200", std::nullopt, true, false},
        DetectCase{"AmdWithoutMemoryOrMarkerIsIntegrated", {"AMD Radeon(TM) Graphics|"}, "amd",
                   "AMD Radeon(TM) Graphics", std::nullopt, true, false},
        DetectCase{"LinesWithoutSeparatorArePassedOver", {"garbage", "NVIDIA T400|2147483648"}, "nvidia",
                   "NVIDIA T400", 2048, false, false},
        DetectCase{"NoAdapter", {}, "unknown", "", std::nullopt, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the first memory line counts, as a whole number with an optional '+'. A fraction, a bad
// first line or no line gives unknown, even when a later line is valid.
TEST(TotalRamMb, TakesTheFirstLineOnly) {
  struct Case {
    Lines lines;
    std::optional<std::uint64_t> mb;
  } cases[] = {
      {{"16384"}, 16384}, {{"+8192"}, 8192}, {{"16384.5"}, std::nullopt}, {{"oops", "16384"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeFacts facts;
    facts.memory_lines = c.lines;
    EXPECT_EQ(total_ram_mb(facts), c.mb);
  }
}

// --- the cache ---

class HwCacheTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // 12884901888 bytes is 12288 MiB, the vramMb the cache file must hold.
  FakeFacts facts{16384, 8, {"NVIDIA GeForce RTX 3060|12884901888"}};
  // Held still, so now() equals the saved_at that load_hw_profile writes.
  core::ManualClock clock;
  std::filesystem::path cache_file() const { return dir.path() / "hardware.json"; }
  MachineEnv env() { return env_in(dir.path(), facts, clock); }

  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count());
  }
  // A cache entry whose profile says something detection never would.
  void write_cache(const std::string& fingerprint, std::uint64_t saved_at) {
    // No ramMb or vramMb is stored, so a reused profile shows model "cached" and unknown memory.
    // The extra key is present in reused entries too.
    write_text(cache_file(), "{\"fingerprint\": \"" + fingerprint + "\", \"saved_at\": " + std::to_string(saved_at) +
                                 ", \"profile\": {\"cpuCores\": 8, \"gpuVendor\": \"apple\", \"gpuModel\": \"cached\","
                                 " \"integrated\": true, \"software\": false, \"extra\": 1}}");
  }
};

TEST_F(HwCacheTest, WritesTheFormatPythonWrites) {
  SKIP_WITHOUT_PYTHON();
  HwProfile p = load_hw_profile(env());
  EXPECT_EQ(p.gpu_model, "NVIDIA GeForce RTX 3060");
  // Keys are camelCase, ramMb first, and the saved file must equal this text after Python's
  // reformatting.
  std::string expected = python_pretty_json(
      "{\"fingerprint\": \"16384|8|" OS_WORD "\", \"saved_at\": " + std::to_string(now()) +
      ", \"profile\": {\"ramMb\": 16384, \"cpuCores\": 8, \"gpuVendor\": \"nvidia\", \"gpuModel\": "
      "\"NVIDIA GeForce RTX 3060\", \"vramMb\": 12288, \"integrated\": false, \"software\": false}}");
  EXPECT_EQ(read_text(cache_file()), expected);
}

TEST_F(HwCacheTest, UnknownValuesAreWrittenAsNull) {
  SKIP_WITHOUT_PYTHON();
  // Unknown memory appears as 0 in the fingerprint but null in the profile. The bare "Card|" line
  // gives null VRAM and the unknown vendor.
  facts.set_ram(std::nullopt);
  facts.adapter_lines = {"Card|"};
  load_hw_profile(env());
  std::string expected = python_pretty_json(
      "{\"fingerprint\": \"0|8|" OS_WORD "\", \"saved_at\": " + std::to_string(now()) +
      ", \"profile\": {\"ramMb\": null, \"cpuCores\": 8, \"gpuVendor\": \"unknown\", \"gpuModel\": \"Card\", "
      "\"vramMb\": null, \"integrated\": true, \"software\": false}}");
  EXPECT_EQ(read_text(cache_file()), expected);
}

// 30 days is 2592000 seconds: a younger entry is reused, and one exactly that old is detected
// again. A saved_at in the future counts as fresh. Any change of memory or processor count in the
// fingerprint forces detection.
TEST_F(HwCacheTest, FreshnessAndFingerprintDecideReuse) {
  struct Case {
    const char* name;
    std::string fingerprint;
    std::int64_t age_secs;  // negative: saved in the future
    bool reused;
  } cases[] = {
      {"young", "16384|8|" OS_WORD "", 100, true},
      {"one second short of 30 days", "16384|8|" OS_WORD "", 2592000 - 1, true},
      {"exactly 30 days", "16384|8|" OS_WORD "", 2592000, false},
      {"saved in the future", "16384|8|" OS_WORD "", -5000, true},
      {"other memory size", "32768|8|" OS_WORD "", 100, false},
      {"other processor count", "16384|4|" OS_WORD "", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // saved_at is now minus the age, so a negative age puts it ahead of the clock.
    write_cache(c.fingerprint, static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) - c.age_secs));
    // Reset per case, so a count of 0 proves the adapters were not queried for a reused entry.
    facts.adapter_queries = 0;
    HwProfile p = load_hw_profile(env());
    EXPECT_EQ(p.gpu_model, c.reused ? "cached" : "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(facts.adapter_queries, c.reused ? 0 : 1);
    if (c.reused) {
      EXPECT_EQ(p.ram_mb, std::nullopt);  // the stored profile as it was
    }
  }
}

TEST_F(HwCacheTest, FailedMemoryQueryMissesTheCacheAndRewritesIt) {
  // The first load writes a cache for 16384 MiB. Losing the memory reading turns the fingerprint
  // into "0|8|" plus the system word, which misses it, so detection runs and the file is
  // overwritten.
  load_hw_profile(env());
  facts.set_ram(std::nullopt);
  facts.adapter_queries = 0;
  HwProfile p = load_hw_profile(env());
  EXPECT_EQ(facts.adapter_queries, 1);
  EXPECT_EQ(p.ram_mb, std::nullopt);
  EXPECT_NE(read_text(cache_file())->find("\"0|8|" OS_WORD "\""), std::string::npos);
}

TEST_F(HwCacheTest, BrokenCachesAreDetectedAgain) {
  const std::string broken[] = {
      "",
      "{\"fingerprint\": \"16384|8|" OS_WORD "\", \"saved_at\": 1}",  // no profile
      "{\"fingerprint\": \"16384|8|" OS_WORD "\", \"saved_at\": -1, \"profile\": {}}",
      "{\"fingerprint\": \"16384|8|" OS_WORD "\", \"fingerprint\": \"16384|8|" OS_WORD "\", \"saved_at\": 1, \"profile\": {}}",
      "not json",
  };
  // Every broken text ends in fresh detection and a rewritten pretty-printed file.
  for (const auto& text : broken) {
    write_text(cache_file(), text);
    HwProfile p = load_hw_profile(env());
    EXPECT_EQ(p.gpu_vendor, "nvidia") << text;
    EXPECT_TRUE(read_text(cache_file())->starts_with("{\n  \"fingerprint\"")) << text;
  }
}

TEST_F(HwCacheTest, UnwritableCacheStillGivesTheProfile) {
  // A folder at the file's path makes saving fail. The profile is still returned, and with nothing
  // stored the next load detects again.
  std::filesystem::create_directory(cache_file());  // a folder where the file should be
  EXPECT_EQ(load_hw_profile(env()).gpu_vendor, "nvidia");
  facts.adapter_queries = 0;
  load_hw_profile(env());
  EXPECT_EQ(facts.adapter_queries, 1);
}

// Without a cache folder nothing is read or written, so each of the two loads queries the
// adapters.
TEST(HwCacheWithoutFolder, DetectsEveryTimeAndWritesNothing) {
  FakeFacts facts(8192, 4, {"Intel(R) UHD Graphics|"});
  MachineEnv env = env_without_folder(facts);
  load_hw_profile(env);
  load_hw_profile(env);
  EXPECT_EQ(facts.adapter_queries, 2);
}

TEST(HwCacheFolder, CreatedWithParents) {
  ScratchDir dir;
  FakeFacts facts(8192, 4);
  // The folder a/b does not exist yet; saving must create it along with its parent.
  load_hw_profile(env_in(dir / "a/b", facts));
  EXPECT_TRUE(std::filesystem::exists(dir / "a/b/hardware.json"));
}

}  // namespace
}  // namespace provision
