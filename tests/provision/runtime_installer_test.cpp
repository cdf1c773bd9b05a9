/*
 * Tests prepare_runtime end to end against a local fake backend world. Each run fetches the
 * runtime manifest, then either takes a system Java from JAVA_HOME or PATH or downloads and
 * unpacks the manifest's build under the app data folder, and then checks the Minecraft client jar
 * by digest or downloads it. The PrepareRuntimeTest fixture owns the world, the backend serving
 * manifest and files, a fake environment map, a scratch data folder and an event log, and
 * context() wires these into a fresh RuntimeContext for every run(). Assertions look at the
 * returned status or error text, the captured progress events and the world's ordered request
 * paths. Table cases call serve() and fresh_data() to reset world and disk between rows.
 */
#include "provision/runtime_installer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/fair_lock.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/test_world.hpp"
#include "platform/events.hpp"
#include "provision/runtime_test_support.hpp"
#include "skip_reasons.hpp"
#include "in_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakeworld::RuntimeBackend;
using fakeworld::RuntimeBackendOptions;
using fakeworld::TestWorld;
using nlohmann::json;
using runtime_test::EventLog;
using runtime_test::write_file;
using runtime_test::write_java_stub;

using Report = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// Returns a fixed placeholder instead of failing, so a missing file shows up as an inequality in
// EXPECT_EQ rather than as an exception.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

// True only for a regular file that could be started; a folder or a missing path is false.
bool executable(const fs::path& p) {
  core::os::Status st;
  // A failed status call or any non-regular kind, such as a folder or a link target that is gone,
  // counts as not executable.
  if (core::os::status(p, st) != 0 || st.kind != core::os::Status::Kind::regular) return false;
#ifdef _WIN32
  return true;  // no execute bit: any regular file runs
#else
  // Tests the owner's execute bit in the POSIX mode.
  return (st.mode & 0100) != 0;
#endif
}

// The flag is filtered only by exact text and only from Java 23 on. Versions 8 and 22 keep all six
// arguments, while 23 and 25 drop exactly "-XX:+ZGenerational" and "-XX:-ZGenerational". The
// lower-case spelling, the "=true" form and the one with a leading blank are not exact matches, so
// they stay.
TEST(FilterZGenerationalFlag, ByJavaVersionTable) {
  const std::vector<std::string> args = {"-Xss4M", "-XX:+ZGenerational", "-XX:-ZGenerational", "-XX:+zgenerational",
                                         "-XX:+ZGenerational=true", " -XX:+ZGenerational"};
  const std::vector<std::string> without = {"-Xss4M", "-XX:+zgenerational", "-XX:+ZGenerational=true",
                                            " -XX:+ZGenerational"};
  struct Case {
    std::uint32_t version;
    std::vector<std::string> kept;
  };
  for (const auto& c : std::vector<Case>{{8, args}, {22, args}, {23, without}, {25, without}}) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(provision::filter_zgenerational_flag(args, c.version), c.kept);
  }
}

// The local world, an empty application data folder and no system Java
// unless a test puts one in place.
class PrepareRuntimeTest : public ::testing::Test {
 public:
  // Every test starts from its own world and the default runtime.
  void SetUp() override { serve(); }

  // A fresh world serving a runtime made from `options`.
  void serve(RuntimeBackendOptions options = {}) {
    // The old backend is dropped before the world it was built on is replaced.
    backend.reset();
    world_ptr = std::make_unique<TestWorld>();
    backend.emplace(world(), std::move(options));
    // The trailing slashes go into every run, and asked() still expects plain paths such as
    // "/v1/runtime/manifest", so base and path must be joined without doubling the separator.
    config.backend.api_base_url = world().base_url() + "//";
    config.backend.runtime = shell::RuntimeConfig{"/v1/runtime/manifest"};
  }

  TestWorld& world() const { return *world_ptr; }

  // Built anew on each run(), so fields changed by a test (env, flush_runtime, clock) are picked
  // up by the next run.
  provision::RuntimeContext context() {
    provision::RuntimeContext ctx;
    ctx.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data(); };
    // An absent key gives nullopt, while a key set to "" gives an empty string; the candidates
    // table tells these two apart.
    ctx.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // A clock that never moves: each download reports its first chunk and
    // its final count, nothing in between.
    ctx.download.clock = &clock;
    // Zero pauses keep retry loops from slowing the tests.
    ctx.download.move_pause = 0ms;
    ctx.download.retry_pause = 0ms;
    // Copied when the context is built, so a test must assign flush_runtime before calling run().
    ctx.flush_runtime = flush_runtime;
    return ctx;
  }

  std::expected<provision::RuntimeStatus, std::string> run() {
    return provision::prepare_runtime(context(), client, config, "player-token");
  }

  // Each progress event becomes (stage, bytesDone, bytesTotal). Retry notices travel under the
  // same event name, so they appear here too.
  std::vector<Report> reports() const {
    std::vector<Report> out;
    for (const auto& p : events.payloads("runtime-setup-progress"))
      out.emplace_back(p.at("stage"), p.at("bytesDone"), p.at("bytesTotal"));
    return out;
  }

  // Paths the runtime asked the world for, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : world().requests()) out.push_back(r.path);
    return out;
  }

  // A read, edit and write of the backend's current manifest, so edits from earlier calls are
  // kept.
  void edit_manifest(const std::function<void(json&)>& edit) {
    json m = backend->manifest();
    edit(m);
    backend->set_manifest(m);
  }

  // Serves `bytes` as the Java archive and names their digest and size in the manifest.
  void serve_archive(const std::string& bytes) {
    // Because digest and size are both taken from `bytes`, even a truncated or malformed archive
    // passes download verification and fails only later, in the unpack or the version check.
    world().answer(backend->java_archive_path(), {{"bodyBase64", core::base64::encode(bytes)}});
    edit_manifest([&](json& m) {
      m["java"]["builds"][0]["sha256"] = core::sha256_hex(bytes);
      m["java"]["builds"][0]["sizeBytes"] = bytes.size();
    });
  }

  const fs::path& data() const { return data_dir->path(); }
  // Resetting before emplacing gives a new, empty scratch folder, so nothing installed by an
  // earlier case can be found by its marker.
  void fresh_data() {
    data_dir.reset();
    data_dir.emplace();
  }

  // Each Java major gets its own folder under runtime/java, which is why installs for 17 and 21
  // can sit side by side.
  fs::path java_dir(int major = 21) const { return data() / "runtime/java" / std::to_string(major); }
  fs::path jar_path() const { return data() / "minecraft/versions/1.21.1/1.21.1.jar"; }

  // Declared before backend, so at teardown the backend is destroyed first and the world it uses
  // is still alive.
  std::unique_ptr<TestWorld> world_ptr;
  std::optional<RuntimeBackend> backend;
  core::HttpClient client;
  core::ManualClock clock;
  EventLog events;
  // Created at construction so data() works without a call to fresh_data().
  std::optional<ScratchDir> data_dir{std::in_place};
  ScratchDir tools;
  std::map<std::string, std::string> env;
  shell::AppConfig config;
  std::function<std::expected<void, std::string>(const fs::path&)> flush_runtime;
};

TEST_F(PrepareRuntimeTest, FirstRunInstallsEverythingAndTheSecondNothing) {
  SKIP_WITHOUT_SH();  // the stand-in java
  // The same install and reinstall checks run once for each archive type the backend can serve.
  for (std::string kind : {"tar.gz", "zip"}) {
    SCOPED_TRACE(kind);
    fresh_data();
    RuntimeBackendOptions options;
    options.archive_type = kind;
    options.jvm_args = {"-Xss4M", "-XX:+ZGenerational"};
    serve(options);
    events.clear();
    world().clear_requests();

    auto first = run();
    ASSERT_TRUE(first) << first.error();
    // The archive's top folder ends up under extracted, and both the marker and java_binary point
    // into it.
    const fs::path home = java_dir() / "extracted/jdk-21.0.4";
    EXPECT_EQ(first->java_source, "bundled");
    EXPECT_EQ(first->java_major_version, 21u);
    EXPECT_EQ(first->java_binary, (home / "bin/java").string());
    EXPECT_EQ(first->minecraft_version, "1.21.1");
    EXPECT_TRUE(first->minecraft_installed);
    EXPECT_EQ(first->minecraft_client_jar, jar_path().string());
    // Java 21 is below 23, so the ZGenerational flag survives the filter.
    EXPECT_EQ(first->jvm_args, (std::vector<std::string>{"-Xss4M", "-XX:+ZGenerational"}));
    EXPECT_FALSE(first->fabric.has_value());

    EXPECT_TRUE(executable(home / "bin/java"));
    EXPECT_EQ(read(java_dir() / "home.txt"), home.string());
    EXPECT_FALSE(fs::exists(java_dir() / ("download." + kind)));
    EXPECT_EQ(read(jar_path()), options.client_jar);

    const std::uint64_t archive = backend->manifest()["java"]["builds"][0]["sizeBytes"];
    const std::uint64_t jar = options.client_jar.size();
    auto got = reports();
    // Eleven reports for a full install: two Java checks, a Java install with its first and last
    // download reports plus one more, a Minecraft check, a jar install with its first and last
    // reports, and done.
    ASSERT_EQ(got.size(), 11u);
    // The first report of a download carries whatever its first chunk held.
    std::get<1>(got[3]) = std::min(std::get<1>(got[3]), std::uint64_t{1});
    std::get<1>(got[8]) = std::min(std::get<1>(got[8]), std::uint64_t{1});
    EXPECT_EQ(got, (std::vector<Report>{{"checking-java", 0, 0},
                                        {"checking-java", 0, 0},
                                        {"installing-java", 0, 0},
                                        {"installing-java", 1, archive},
                                        {"installing-java", archive, archive},
                                        {"installing-java", 0, 0},
                                        {"checking-minecraft", 0, 0},
                                        {"installing-minecraft", 0, 0},
                                        {"installing-minecraft", 1, jar},
                                        {"installing-minecraft", jar, jar},
                                        {"done", 0, 0}}));
    // Exactly one manifest fetch, one archive and one jar, in that order, with no retries or extra
    // requests.
    EXPECT_EQ(asked(), (std::vector<std::string>{"/v1/runtime/manifest", backend->java_archive_path(),
                                                 backend->client_jar_path()}));

    // Again: the marker finds the runtime, the jar's digest matches.
    events.clear();
    world().clear_requests();
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->java_source, "bundled");
    EXPECT_EQ(second->java_binary, first->java_binary);
    EXPECT_FALSE(second->minecraft_installed);
    // The second run finds the runtime by its marker and the jar by its digest, so only the
    // manifest is requested.
    EXPECT_EQ(asked(), std::vector<std::string>{"/v1/runtime/manifest"});
    EXPECT_EQ(reports(), (std::vector<Report>{{"checking-java", 0, 0},
                                              {"checking-java", 0, 0},
                                              {"checking-minecraft", 0, 0},
                                              {"done", 0, 0}}));
    // The expected text fixes the key order and has no jvmArgs or fabric key. json(...).dump()
    // quotes and escapes the paths the same way the serializer must.
    EXPECT_EQ(provision::runtime_status_to_json(*second).dump(),
              fmt::format(R"({{"javaSource":"bundled","javaMajorVersion":21,"javaBinary":{},"minecraftVersion":"1.21.1",)"
                          R"("minecraftInstalled":false,"minecraftClientJar":{}}})",
                          json(first->java_binary).dump(), json(jar_path().string()).dump()));
  }
}

TEST_F(PrepareRuntimeTest, SystemJavaCandidatesTable) {
  SKIP_WITHOUT_SH();  // the stand-in java
  write_java_stub(tools / "jdk17/bin/java", "17.0.10");
  write_java_stub(tools / "jdk21/bin/java", "21.0.2");
  write_java_stub(tools / "jdk23/bin/java", "23");
  write_java_stub(tools / "path21/java", "21.0.1");
  write_java_stub(tools / "path17/java", "17.0.1");
  // Planted in the working folder: never found through a relative JAVA_HOME
  // or a relative or empty PATH entry.
  write_java_stub(tools / "java", "21.0.9");
  // These two stubs sit in the folder InFolder makes current; a relative JAVA_HOME "." or a
  // relative or empty PATH entry would find them if such entries were followed.
  write_java_stub(tools / "bin/java", "21.0.9");
  struct Case {
    std::string name;
    std::optional<std::string> java_home;
    std::optional<std::string> path;
    std::string source;
    std::string binary;  // "" for the downloaded one
    std::uint32_t major;
  };
  const std::string j17 = (tools / "jdk17").string(), j21 = (tools / "jdk21").string(),
                    j23 = (tools / "jdk23").string(), p21 = (tools / "path21").string(),
                    p17 = (tools / "path17").string();
  // PATH entries are split on ':'. In "the first java on PATH decides", the 17 on path17 is taken
  // first and is too old, so the runtime is downloaded although path21 comes later. In the
  // relative-entries case, "", "." and "path21" are skipped and p17 is too old, so it ends in a
  // download as well.
  const std::vector<Case> cases = {
      {"JAVA_HOME new enough", j21, p17, "system", j21 + "/bin/java", 21},
      {"JAVA_HOME newer than asked", j23, p17, "system", j23 + "/bin/java", 23},
      {"empty JAVA_HOME is skipped", "", p21, "system", p21 + "/java", 21},
      {"JAVA_HOME too old, PATH new enough", j17, p21, "system", p21 + "/java", 21},
      {"JAVA_HOME with a trailing blank fails to start", j21 + " ", p21, "system", p21 + "/java", 21},
      {"JAVA_HOME not valid UTF-8 is skipped", j21 + "\xff", p21, "system", p21 + "/java", 21},
      {"relative JAVA_HOME is skipped", ".", p17, "bundled", "", 21},
      {"the first java on PATH decides", std::nullopt, p17 + ":" + p21, "bundled", "", 21},
      {"empty and relative PATH entries are skipped", std::nullopt, ":.:path21:" + p17 + ":", "bundled", "", 21},
      {"no JAVA_HOME, PATH too old: download", std::nullopt, p17, "bundled", "", 21},
      {"no PATH: download", std::nullopt, std::nullopt, "bundled", "", 21},
  };
  // Makes tools the current folder for every case, so relative entries point at the planted stubs.
  InFolder in(tools.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_data();  // no runtime installed by an earlier case
    // Cleared on each case, so a JAVA_HOME or PATH from an earlier row never leaks into the next.
    env.clear();
    if (c.java_home) env["JAVA_HOME"] = *c.java_home;
    if (c.path) env["PATH"] = *c.path;
    world().clear_requests();
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->java_source, c.source);
    EXPECT_EQ(r->java_major_version, c.major);
    auto paths = asked();
    // A case counts as downloaded when the archive path was requested; that must hold exactly for
    // the rows that expect no system binary.
    const bool downloaded = std::find(paths.begin(), paths.end(), backend->java_archive_path()) != paths.end();
    EXPECT_EQ(downloaded, c.binary.empty());
    if (!c.binary.empty()) {
      EXPECT_EQ(r->java_binary, c.binary);
    }
  }
}

TEST_F(PrepareRuntimeTest, ZGenerationalFlagFollowsTheChosenJava) {
  SKIP_WITHOUT_SH();  // the stand-in java
  write_java_stub(tools / "jdk23/bin/java", "23.0.1");
  // A Java 23 from JAVA_HOME is chosen, so both ZGenerational flags from the manifest are filtered
  // out and only -Xss4M remains.
  env["JAVA_HOME"] = (tools / "jdk23").string();
  edit_manifest([](json& m) { m["java"]["jvmArgs"] = {"-Xss4M", "-XX:+ZGenerational", "-XX:-ZGenerational"}; });
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->jvm_args, std::vector<std::string>{"-Xss4M"});
}

TEST_F(PrepareRuntimeTest, AManifestWithoutOurBuildWorksWithASystemJava) {
  SKIP_WITHOUT_SH();  // the stand-in java
  write_java_stub(tools / "jdk21/bin/java", "21.0.2");
  edit_manifest([](json& m) {
    m["java"]["builds"] = json::array();
    m["fabric"] = {{"loaderVersion", "0.16.5"}};
  });

  // The fixture's environment is empty, so no system Java is found and the empty builds list is an
  // error.
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no Java 21 build published for linux/x64 in the runtime manifest");
  // The failure comes before any runtime folder is created in the data folder.
  EXPECT_FALSE(fs::exists(data() / "runtime"));

  // With a system Java the missing build no longer matters, and the manifest's fabric loader
  // version still reaches the status.
  env["JAVA_HOME"] = (tools / "jdk21").string();
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->java_source, "system");
  EXPECT_EQ(r->fabric, (provision::FabricRequirement{"0.16.5", ""}));
}

TEST_F(PrepareRuntimeTest, MarkersAreOnlyTrustedForTheirOwnMajorAndWhenTheyStillPoint) {
  SKIP_WITHOUT_SH();  // the stand-in java
  ASSERT_TRUE(run());
  const std::string installed = read(java_dir() / "home.txt");

  // The user deleted the runtime: the marker is passed over and rewritten.
  fs::remove_all(java_dir() / "extracted");
  world().clear_requests();
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->java_source, "bundled");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v1/runtime/manifest", backend->java_archive_path()}));
  // The reinstall writes the same home path back into the marker.
  EXPECT_EQ(read(java_dir() / "home.txt"), installed);

  // A marker with surrounding blanks still counts.
  write_file(java_dir() / "home.txt", "  " + installed + "\r\n");
  world().clear_requests();
  ASSERT_TRUE(run());
  EXPECT_EQ(asked(), std::vector<std::string>{"/v1/runtime/manifest"});

  // The runtime installed for 21 is not looked at when 17 is asked for.
  RuntimeBackendOptions seventeen;
  seventeen.java_major = 17;
  seventeen.java_version_text = "17.0.12";
  // A new world asking for 17, over the same data folder that already holds the 21 install.
  serve(seventeen);
  world().clear_requests();
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->java_major_version, 17u);
  EXPECT_EQ(read(java_dir(17) / "home.txt"), (java_dir(17) / "extracted/jdk-17.0.12").string());
  EXPECT_TRUE(fs::exists(java_dir(21) / "home.txt"));  // runtimes live side by side
}

// A reinstall cut short in its unpack (a kill, a full disk) must not leave
// the marker vouching for a half tree: the marker goes, for good, before the
// old tree is touched, so the next start installs the runtime again.
TEST_F(PrepareRuntimeTest, AReinstallCutShortInItsUnpackIsNeverAcceptedHalf) {
  SKIP_WITHOUT_SH();  // the stand-in java
  ASSERT_TRUE(run());
  const fs::path home = java_dir() / "extracted/jdk-21.0.4";
  // kJavaBinaryName is used so the path also fits the Windows binary name.
  const fs::path java = home / "bin" / provision::kJavaBinaryName;
  ASSERT_EQ(read(java_dir() / "home.txt"), home.string());
  // The runtime is damaged (its java quarantined, say): it is installed anew.
  runtime_test::write_script(java, "exit 1\n");

  // A runnable java first, then a module image the cut ends in.
  std::string modules(1 << 20, '\0');
  std::uint32_t noise = 12345;
  for (char& c : modules) {
    noise = noise * 1103515245u + 12345u;
    c = static_cast<char>(noise >> 24);
  }
  // Entry order matters: java is written before modules and release after, so a cut inside modules
  // leaves a runnable java without release.
  const std::string full = fakeworld::make_tar_gz({
      {"jdk-21.0.4/", "", 0755},
      {"jdk-21.0.4/bin/", "", 0755},
      {"jdk-21.0.4/bin/" + std::string(provision::kJavaBinaryName), fakeworld::java_stub_script("21.0.4"), 0755},
      {"jdk-21.0.4/lib/modules", modules, 0644},
      {"jdk-21.0.4/release", "JAVA_VERSION=\"21.0.4\"\n", 0644},
  });
  // Verified as served, it breaks off in the unpack: the state a kill there leaves.
  serve_archive(full.substr(0, full.size() / 2));
  auto cut = run();
  // The unpack fails on the truncated archive, after the marker has already been removed.
  ASSERT_FALSE(cut);
  // The half tree looks usable: its java is executable, only release is missing, and the marker is
  // gone so nothing vouches for it.
  EXPECT_TRUE(executable(java));
  EXPECT_FALSE(fs::exists(home / "release"));
  EXPECT_FALSE(fs::exists(java_dir() / "home.txt"));

  // The next start downloads and unpacks again instead of taking the half tree.
  serve_archive(full);
  world().clear_requests();
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->java_source, "bundled");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v1/runtime/manifest", backend->java_archive_path()}));
  // Compared with == inside EXPECT_TRUE, so a failure does not print two 1 MiB strings.
  EXPECT_TRUE(read(home / "lib/modules") == modules);
  EXPECT_TRUE(fs::exists(home / "release"));
  EXPECT_EQ(read(java_dir() / "home.txt"), home.string());
}

// The marker outlives a power cut, so what it names must be on the disk
// before it is written; a flush that fails only costs that guarantee.
TEST_F(PrepareRuntimeTest, TheUnpackedRuntimeIsFlushedBeforeItsMarker) {
  SKIP_WITHOUT_SH();  // the stand-in java
  struct Flush {
    fs::path root;
    bool java_there;
    bool marker_there;
  };
  std::vector<Flush> flushes;
  std::expected<void, std::string> answer;
  // Records the root it is given, whether java already exists under it and whether the marker
  // exists yet; it then runs the real flush, whose error wins, and otherwise returns `answer`.
  flush_runtime = [&](const fs::path& root) -> std::expected<void, std::string> {
    flushes.push_back({root, fs::exists(root / "jdk-21.0.4/bin" / provision::kJavaBinaryName),
                       fs::exists(java_dir() / "home.txt")});
    if (auto flushed = provision::flush_runtime_tree(root); !flushed) return flushed;
    return answer;
  };
  ASSERT_TRUE(run());
  // One install, one flush, of the extracted folder as a whole.
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].root, java_dir() / "extracted");
  EXPECT_TRUE(flushes[0].java_there);
  // At flush time the tree is in place but the marker is not yet written.
  EXPECT_FALSE(flushes[0].marker_there);

  // Found again by its marker: nothing to flush.
  ASSERT_TRUE(run());
  EXPECT_EQ(flushes.size(), 1u);

  fresh_data();
  // A failing flush must not fail the run; the runtime is still used and its marker still written.
  answer = std::unexpected("failed flushing x: Input/output error");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(flushes.size(), 2u);
  EXPECT_EQ(r->java_source, "bundled");
  EXPECT_TRUE(fs::exists(java_dir() / "home.txt"));
}

TEST(FlushRuntimeTree, EveryFileBelowTheRootAndAMissingRootNamed) {
  ScratchDir dir;
  const fs::path root = dir.path() / "extracted";
  write_file(root / "jdk/bin" / provision::kJavaBinaryName, "java");
  // A non-ASCII file name checks that paths are converted through UTF-8 while walking the tree.
  write_file(root / "jdk/lib" / core::utf8_path("sécurité.policy"), "policy");
#ifndef _WIN32
  // Read access is enough to flush here; Windows wants write access.
  write_file(root / "jdk/legal/LICENSE", "read only", 0444);
#endif
  auto flushed = provision::flush_runtime_tree(root);
  EXPECT_TRUE(flushed) << flushed.error();

  // A missing root fails, and the error names the path in UTF-8 after "failed flushing".
  auto missing = provision::flush_runtime_tree(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed flushing " + core::path_utf8(dir.path() / "gone") + ": "))
      << missing.error();
}

TEST_F(PrepareRuntimeTest, ClientJarIsCheckedByContent) {
  SKIP_WITHOUT_SH();  // the stand-in java
  ASSERT_TRUE(run());
  const std::string good = read(jar_path());

  // The manifest's digest in capitals still accepts the jar.
  edit_manifest([](json& m) {
    std::string sha = m["minecraft"]["clientSha1"];
    // Upper-casing the manifest digest must still match, so the comparison ignores hex case and no
    // download follows.
    for (auto& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    m["minecraft"]["clientSha1"] = sha;
  });
  auto same = run();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->minecraft_installed);

  // One changed byte: downloaded again.
  std::string broken = good;
  // A one-byte change makes the digest differ, so the jar is downloaded again and restored to the
  // served bytes.
  broken[5] ^= 0x20;
  write_file(jar_path(), broken);
  auto fixed = run();
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_TRUE(fixed->minecraft_installed);
  EXPECT_EQ(read(jar_path()), good);

  // A failed download leaves the old jar as it was.
  write_file(jar_path(), broken);
  // The world serves the correct jar but drops the connection after 4 bytes.
  world().answer(backend->client_jar_path(), {{"body", good}, {"cutAfterBytes", 4}});
  auto cut = run();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with(fmt::format("download of {} interrupted: ", world().url(backend->client_jar_path()))))
      << cut.error();
  // After the interrupted download the broken jar is still there byte for byte, so a failed
  // download never replaced it.
  EXPECT_EQ(read(jar_path()), broken);
}

TEST_F(PrepareRuntimeTest, FailuresTable) {
  SKIP_WITHOUT_SH();  // the stand-in java
  struct Case {
    std::string name;
    std::function<void(PrepareRuntimeTest&)> arrange;
    // Exact, or a prefix when it ends in "…"; {archive} is the archive's address.
    std::string error;
  };
  // Each row starts from fresh data and a fresh world, and must end with neither a Java marker nor
  // a client jar.
  const std::vector<Case> cases = {
      {"mirror refuses the archive",
       [](auto& t) { t.world().answer(t.backend->java_archive_path(), {{"status", 404}}); },
       "download rejected for {archive}: HTTP status client error (404 Not Found) for url ({archive})"},
      {"archive cut off",
       [](auto& t) {
         // Announced at the manifest's size, so only the cut fails it.
         const std::uint64_t size = t.backend->manifest()["java"]["builds"][0]["sizeBytes"];
         t.world().answer(t.backend->java_archive_path(), {{"body", std::string(size, 'a')}, {"cutAfterBytes", 300}});
       },
       "download of {archive} interrupted: …"},
      {"archive digest differs",
       [](auto& t) { t.edit_manifest([](json& m) { m["java"]["builds"][0]["sha256"] = std::string(64, 'a'); }); },
       "checksum mismatch for {archive}: expected " + std::string(64, 'a') + ", got …"},
      {"sha256 that is not 64 hex digits",
       [](auto& t) { t.edit_manifest([](json& m) { m["java"]["builds"][0]["sha256"] = "../../etc/passwd"; }); },
       "runtime manifest gives an invalid sha256 for the Java 21 linux/x64 build: \"../../etc/passwd\" is not 64 "
       "hexadecimal digits"},
      {"archive type nobody unpacks",
       [](auto& t) { t.edit_manifest([](json& m) { m["java"]["builds"][0]["archiveType"] = "7z"; }); },
       "unsupported Java archive type in runtime manifest: 7z"},
      {"archive without bin/java",
       [](auto& t) { t.serve_archive(fakeworld::make_tar_gz({{"jdk/lib/modules", "x", 0644}})); },
       "downloaded Java linux/x64 archive did not contain a bin/java binary"},
      {"downloaded Java without a version",
       [](auto& t) {
         // A java that starts but prints no version text, so the version check after unpacking
         // fails.
         t.serve_archive(fakeworld::make_tar_gz({{"jdk/bin/java", "#!/bin/sh\necho broken >&2\n", 0755}}));
       },
       "installed Java but could not determine its version"},
      {"downloaded Java older than asked",
       [](auto& t) {
         // A well-formed archive whose java reports 17 while the manifest asks for 21.
         t.serve_archive(fakeworld::java_runtime_archive("jdk-17", "17.0.12", "tar.gz"));
       },
       "downloaded Java reports major 17 but 21 is required"},
      {"version that is not a folder name",
       [](auto& t) { t.edit_manifest([](json& m) { m["minecraft"]["version"] = "../../escape"; }); },
       "runtime manifest names an unusable Minecraft version \"../../escape\": it must be a plain folder name"},
      {"version with a separator",
       [](auto& t) { t.edit_manifest([](json& m) { m["minecraft"]["version"] = "1.21/x"; }); },
       "runtime manifest names an unusable Minecraft version \"1.21/x\": it must be a plain folder name"},
      {"version with a line break",
       [](auto& t) { t.edit_manifest([](json& m) { m["minecraft"]["version"] = "1.21\n"; }); },
       "runtime manifest names an unusable Minecraft version \"1.21\\n\": it must be a plain folder name"},
      {"clientSha1 that is not 40 hex digits",
       [](auto& t) { t.edit_manifest([](json& m) { m["minecraft"]["clientSha1"] = "abc"; }); },
       "runtime manifest gives an invalid clientSha1 for Minecraft 1.21.1: \"abc\" is not 40 hexadecimal digits"},
      {"manifest refused with 426",
       [](auto& t) { t.world().answer("/v1/runtime/manifest", {{"status", 426}}); },
       "update required: server answered 426"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_data();
    serve();
    c.arrange(*this);
    auto r = run();
    ASSERT_FALSE(r);
    // fmt::runtime is needed because the pattern is not a compile-time string; {archive} becomes
    // the archive's full URL.
    std::string error = fmt::format(fmt::runtime(c.error), fmt::arg("archive", world().url(backend->java_archive_path())));
    // "…" is several bytes in UTF-8, so its byte length is removed rather than one character
    // before the prefix comparison.
    if (error.ends_with("…")) {
      EXPECT_TRUE(r.error().starts_with(error.substr(0, error.size() - std::string("…").size()))) << r.error();
    } else {
      EXPECT_EQ(r.error(), error);
    }
    // Neither the Java marker nor the client jar exists after any of these failures.
    EXPECT_FALSE(fs::exists(java_dir() / "home.txt"));
    EXPECT_FALSE(fs::exists(jar_path()));
  }
}

// While the Java download waits to try again the page hears which attempt
// comes, with the bar where the failed attempt left it.
TEST_F(PrepareRuntimeTest, AJavaDownloadThatWaitsToRetrySaysSo) {
  SKIP_WITHOUT_SH();  // the stand-in java
  const std::uint64_t size = backend->manifest()["java"]["builds"][0]["sizeBytes"];
  // Every attempt is cut after 300 bytes, so all attempts fail and the run returns an error.
  world().answer(backend->java_archive_path(), {{"body", std::string(size, 'a')}, {"cutAfterBytes", 300}});
  ASSERT_FALSE(run());
  const auto payloads = events.payloads("runtime-setup-progress");
  std::vector<int> attempts;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto& p = payloads[i];
    // Only retry notices carry a code; ordinary progress reports are skipped.
    if (!p.contains("code")) continue;
    SCOPED_TRACE(p.dump());
    EXPECT_EQ(p.at("code"), "retrying");
    EXPECT_EQ(p.at("stage"), "installing-java");
    ASSERT_GT(i, 0u);
    // A retry notice repeats the previous report's counts, so the progress bar does not move back.
    EXPECT_EQ(p.at("bytesDone"), payloads[i - 1].at("bytesDone"));
    EXPECT_EQ(p.at("bytesTotal"), payloads[i - 1].at("bytesTotal"));
    attempts.push_back(p.at("attempt"));
  }
  // Three attempts in all: notices come before the second and the third, and none after the last
  // failure.
  EXPECT_EQ(attempts, (std::vector<int>{2, 3}));
}

// The whole manifest is checked before the first download.
TEST_F(PrepareRuntimeTest, ABrokenManifestFailsBeforeJavaIsDownloaded) {
  // One bad field in the Minecraft part and one in the Java build; both must be rejected before
  // anything is downloaded, so no java runs and no shell is needed.
  for (auto edit : std::vector<std::function<void(json&)>>{
           [](json& m) { m["minecraft"]["clientSha1"] = "abc"; },
           [](json& m) { m["java"]["builds"][0]["sha256"] = "../../etc/passwd"; }}) {
    fresh_data();
    serve();
    edit_manifest(edit);
    world().clear_requests();
    ASSERT_FALSE(run());
    // Any request other than the manifest fetch means a download started before the whole manifest
    // was validated.
    for (const auto& r : world().requests()) EXPECT_EQ(r.path, "/v1/runtime/manifest");
  }
}

TEST_F(PrepareRuntimeTest, SetupFailuresSendNoOrFewEvents) {
  // Without a manifest path the run fails before any progress event is sent.
  config.backend.runtime.reset();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "backend.runtime.manifestPath is not configured");
  EXPECT_TRUE(events.events().empty());

  config.backend.runtime = shell::RuntimeConfig{"/v1/runtime/manifest"};
  auto ctx = context();
  // The data folder is resolved only after the two checking-java reports, so this failure leaves
  // exactly those two.
  ctx.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home folder"); };
  r = provision::prepare_runtime(ctx, client, config, "player-token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to resolve app data dir: no home folder");
  EXPECT_EQ(reports(), (std::vector<Report>{{"checking-java", 0, 0}, {"checking-java", 0, 0}}));
}

// An unpack that failed (a full disk, say) leaves the verified archive: the
// next run unpacks it without downloading it again. One whose digest does
// not match is downloaded anew.
TEST_F(PrepareRuntimeTest, AVerifiedArchiveOnDiskIsNotDownloadedAgain) {
  SKIP_WITHOUT_SH();  // the stand-in java
  for (bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "matching archive" : "other archive");
    fresh_data();
    serve();
    // Fetches the archive the world serves, to plant it, or a copy with one extra byte, where the
    // download would land.
    core::HttpRequest fetch;
    fetch.url = world().url(backend->java_archive_path());
    auto served = client.send(fetch);
    ASSERT_TRUE(served && served->status == 200);
    write_file(java_dir() / "download.tar.gz", matching ? served->body : served->body + "x");
    world().clear_requests();
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->java_source, "bundled");
    auto paths = asked();
    // A matching archive is unpacked without a request; one with a differing digest is requested
    // once.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), backend->java_archive_path()), matching ? 0 : 1);
    EXPECT_FALSE(fs::exists(java_dir() / "download.tar.gz"));  // unpacked, then removed
  }
}

TEST_F(PrepareRuntimeTest, StaleTemporaryFilesAreSweptBeforeDownloads) {
  SKIP_WITHOUT_SH();  // the stand-in java
  // Leftover partial files next to both download targets must be deleted by the run before it
  // downloads.
  write_file(java_dir() / "download.tar.gz.4194305-0000beef.part", "left by a crash");
  write_file(jar_path().parent_path() / "1.21.1.jar.4194305-0000cafe.part", "left by a crash");
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(java_dir() / "download.tar.gz.4194305-0000beef.part"));
  EXPECT_FALSE(fs::exists(jar_path().parent_path() / "1.21.1.jar.4194305-0000cafe.part"));
}

TEST_F(PrepareRuntimeTest, AnEventSinkThatFailsIsLoggedAndIgnored) {
  SKIP_WITHOUT_SH();  // the stand-in java
  // This sink throws on every event; the run must still succeed.
  platform::ScopedEventSink failing([](std::string, nlohmann::ordered_json) {
    throw std::runtime_error("page closed");
  });
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto tail = core::log_tail_snapshot();
  EXPECT_NE(std::find_if(tail.begin(), tail.end(),
                         [](const std::string& l) {
                           // The warning names the event and the exception text, and is found in
                           // the log tail.
                           return l.ends_with("WARN failed to emit runtime-setup-progress: page closed");
                         }),
            tail.end());
}

}  // namespace
