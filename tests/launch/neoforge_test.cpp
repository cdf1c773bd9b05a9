/*
 * Tests the loader install step and the reading of its profile. The fixture serves the installer
 * from a fake mirror and points status.java_binary at a shell script standing in for java. That
 * script checks its arguments, prints output, records a run in runs.txt, and then does whatever
 * each test asks. install_neoforge is expected to validate the pinned version, fetch and check the
 * installer, and run it up to settings.attempts times until both the version JSON and the client
 * jar exist. After that it marks the version installed, so later calls skip everything.
 * output_tail and load_neoforge_profile are checked on their own.
 */
#include "launch/neoforge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#ifdef _WIN32
#include <windows.h>

#include "core/wide_text.hpp"
#endif
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/test_world.hpp"
#include "launch/game_test_support.hpp"
#include "provision/runtime_test_support.hpp"
#include "skip_reasons.hpp"

namespace launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakeworld::GameMirror;
using fakeworld::TestWorld;
using game_test::count_requests;
using game_test::log_lines_containing;
using game_test::ProgressCall;
using game_test::ProgressLog;
using runtime_test::write_file;
using runtime_test::write_script;

// Unreadable files compare as "<unreadable>", so a missing file fails an equality check with a
// clear value.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

std::size_t line_count(const fs::path& p) {
  std::string text = core::read_file(p).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class NeoForgeTest : public ::testing::Test {
 protected:
  // The pauses shrink to 1ms so that retried downloads and moves do not slow the tests. The
  // requirement pins the mirror's real installer digest, and profile.json is the copy that the
  // write_profile snippet installs.
  void SetUp() override {
    core::logger_testing::reset();
    download.retry_pause = 1ms;
    download.move.move_pause = 1ms;
    status.minecraft_version = "1.21.1";
    status.java_binary = (dir / "bin/java").string();
    status.neoforge = provision::NeoForgeRequirement{"21.1.77", mirror.neoforge_installer_sha1()};
    write_file(dir / "profile.json", mirror.neoforge_profile().dump());
  }
  void TearDown() override { core::logger_testing::reset(); }

  // A stand-in for "java -jar installer --install-client R": counts its runs,
  // prints nine lines and one on stderr, then runs `then`.
  void java_does(const std::string& then) {
    // The script exits 9 unless called as -jar <jar> --install-client <root>, so a wrong command
    // line fails every attempt. n is the run count after appending, so the output reads attempt 1,
    // 2, 3 in turn.
    write_script(dir / "bin/java", fmt::format(R"(echo run >> "{runs}"
[ "$1" = "-jar" ] && [ "$3" = "--install-client" ] && [ "$4" = "{root}" ] || exit 9
n=$(wc -l < "{runs}")
for i in 1 2 3 4 5 6 7 8; do echo "attempt $n line $i"; done
echo "attempt $n last"
echo "attempt $n note" >&2
{then}
)",
                                               fmt::arg("runs", runs().string()), fmt::arg("root", root.string()),
                                               fmt::arg("then", then)));
  }
  // A shell snippet for `then` that writes the version JSON where the installer would, using $4,
  // the root the script was given.
  std::string write_profile() const {
    return fmt::format("mkdir -p \"$4/versions/neoforge-21.1.77\" && cp \"{}\" \"$4/versions/neoforge-21.1.77/neoforge-21.1.77.json\"\n",
                       (dir / "profile.json").string());
  }
  // Writes a client jar whose content is "jar" plus a newline, which the successful cases compare
  // against.
  std::string write_client() const {
    return "d=\"$4/libraries/net/neoforged/neoforge/21.1.77\"; mkdir -p \"$d\" && echo jar > \"$d/neoforge-21.1.77-client.jar\"\n";
  }
  fs::path runs() const { return dir / "runs.txt"; }
  // Where the install keeps the full output of the last attempt.
  fs::path log_file() const { return root / "installers/neoforge-21.1.77-install.log"; }

  std::expected<void, std::string> install(const ProgressReport& progress = {}) {
    return install_neoforge(root, status, client, progress, sources, download, settings);
  }

  // Declaration order matters: mirror and sources are built from world, and root from dir, so each
  // must stay above its users.
  TestWorld world;
  GameMirror mirror{world};
  GameSources sources = game_test::sources_of(mirror);
  ScratchDir dir;
  fs::path root = dir / "minecraft";
  core::HttpClient client;
  GameDownloadSettings download;
  NeoForgeSettings settings;
  // Holds the game version, the java binary and the pinned loader requirement that install()
  // reads.
  provision::RuntimeStatus status;
};

// Each bad version is refused before anything is fetched, including empty, dot-dot, either slash,
// underscore and space.
TEST_F(NeoForgeTest, PinnedVersionIsValidatedFirst) {
  for (std::string bad : {"21_1", "21 1", "21/1", "", "..", "21\\1"}) {
    SCOPED_TRACE(bad);
    status.neoforge->loader_version = bad;
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("the server's runtime manifest has an invalid NeoForge version '{}'", bad));
  }
  EXPECT_TRUE(world.requests().empty());
}

// Version JSON, client jar and stamp together mean installed: no request, no progress report and
// no java run.
TEST_F(NeoForgeTest, InstalledVersionCostsNothing) {
  SKIP_WITHOUT_SH();
  write_file(neoforge_version_json_path(root, "21.1.77"), "{}");
  write_file(neoforge_client_jar_path(root, "21.1.77"), "jar");
  write_file(neoforge_installed_stamp_path(root, "21.1.77"), "");
  java_does("exit 0");
  ProgressLog progress;
  ASSERT_TRUE(install(progress.report()));
  EXPECT_TRUE(world.requests().empty());
  EXPECT_TRUE(progress.calls().empty());
  EXPECT_FALSE(fs::exists(runs()));
}

TEST_F(NeoForgeTest, InstallerRunsUntilItsFilesAreThere) {
  SKIP_WITHOUT_SH();
  struct Case {
    std::string name;
    bool profile_before;  // only the profile is there beforehand
    bool files_before;    // both files, but no stamp: an installer cut off
    std::string then;
    bool ok;
    std::size_t runs;
  };
  // Only the two files decide the outcome, never the exit code: exit 1 with the files passes, and
  // exit 0 without them fails after three runs. Files found beforehand without the stamp do not
  // skip the run, and the installer still runs once.
  const std::vector<Case> cases = {
      {"files written, exit 0", false, false, write_profile() + write_client() + "exit 0", true, 1},
      {"files written, exit 1", false, false, write_profile() + write_client() + "exit 1", true, 1},
      {"profile present, client jar missing", true, false, write_client() + "exit 0", true, 1},
      {"both files of a cut-off install", false, true, write_profile() + write_client() + "exit 0", true, 1},
      {"exit 0 without files", false, false, "exit 0", false, 3},
      {"profile only", false, false, write_profile() + "exit 0", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root and an empty run count.
    fs::remove_all(root);
    fs::remove(runs());
    if (c.profile_before || c.files_before) write_file(neoforge_version_json_path(root, "21.1.77"), "{}");
    if (c.files_before) write_file(neoforge_client_jar_path(root, "21.1.77"), "half a jar");
    java_does(c.then);
    auto r = install();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    EXPECT_EQ(line_count(runs()), c.runs);
    EXPECT_EQ(neoforge_is_installed(root, "21.1.77"), c.ok);
    if (c.ok) {
      EXPECT_EQ(read(neoforge_client_jar_path(root, "21.1.77")), "jar\n");
    }
    // A missing launcher_profiles.json is created with an empty profiles object, whether or not
    // the install worked.
    EXPECT_EQ(read(root / "launcher_profiles.json"), R"({"profiles":{}})");
  }
}

TEST_F(NeoForgeTest, ThreeFailedAttemptsNameTheLastOneAndItsLog) {
  SKIP_WITHOUT_SH();
  java_does("exit 0");
  auto r = install();
  ASSERT_FALSE(r);
  // The error shows the last attempt's exit code and then its final seven output lines, ending
  // with its stderr line, joined by " | ".
  const std::string detail =
      "NeoForge installer exit code: 0: attempt 3 line 4 | attempt 3 line 5 | attempt 3 line 6 | attempt 3 line 7 | "
      "attempt 3 line 8 | attempt 3 last | attempt 3 note";
  EXPECT_EQ(r.error(), fmt::format("NeoForge 21.1.77 could not be installed ({}). Full log: {}", detail,
                                   log_file().string()));
  // Each attempt is logged exactly once, with its number out of three.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(log_lines_containing(fmt::format("NeoForge install attempt {}/3 failed: NeoForge installer exit code: 0: ",
                                               attempt)),
              1u);
  }
  // The log file holds the whole output of the last attempt only, from its first stdout line to
  // its stderr line.
  std::string log = read(log_file());
  EXPECT_EQ(log.rfind("attempt 3 line 1\n", 0), 0u) << log;
  EXPECT_TRUE(log.ends_with("attempt 3 last\nattempt 3 note\n")) << log;
}

// exec replaces the shell with sleep, so the process that is killed is the one that was started.
// With a 500ms timeout and one attempt, the install must end far below the 30s sleep. The error
// has an empty output tail, and the log file stays empty.
TEST_F(NeoForgeTest, InstallerThatNeverEndsIsKilled) {
  SKIP_WITHOUT_SH();
  java_does("exec sleep 30");
  settings.timeout = 500ms;
  settings.attempts = 1;
  auto start = std::chrono::steady_clock::now();
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.error(), fmt::format("NeoForge 21.1.77 could not be installed (NeoForge installer timed out: ). Full "
                                   "log: {}",
                                   log_file().string()));
  EXPECT_EQ(read(log_file()), "");
}

// A player who quits (or a launcher that crashes) while the installer runs
// must not leave it writing into the game files, where the next Play starts
// a second one over the same folders.
TEST_F(NeoForgeTest, InstallerDiesWithTheLauncher) {
  // The test runs twice. The copy started with the environment variable set acts as a launcher in
  // the middle of an install, and the outer copy kills it and watches its installer.
  SKIP_WITHOUT_SH();
  // The installer writes its pid to a .part file and renames it, so the outer test never reads a
  // half-written number. exec keeps that pid for the sleep.
  if (auto pid_file = core::env_utf8("NEOFORGE_TEST_LAUNCHER_PID_FILE")) {
    // The launcher the test kills: starts an installer that says who it is.
    java_does(fmt::format("echo $$ > \"{}.part\" && mv \"{}.part\" \"{}\"; exec sleep 30", *pid_file, *pid_file,
                          *pid_file));
    settings.timeout = 60s;
    settings.attempts = 1;
    (void)install();
    // Ends without running the rest of the test or its teardown; the outer run only needs this
    // process to be killed while install() is still waiting.
    std::_Exit(1);
  }
  const fs::path pid_file = dir / "installer.pid";
  core::ProcessSpec spec;
  // Takes this test binary's own path from /proc/self/exe, so this test relies on a Linux-style
  // /proc.
  spec.program = fs::read_symlink("/proc/self/exe").string();
  // Only this test runs in the child.
  spec.args = {"--gtest_filter=NeoForgeTest.InstallerDiesWithTheLauncher"};
  spec.env_set = {{"NEOFORGE_TEST_LAUNCHER_PID_FILE", pid_file.string()}};
  spec.stdout_mode = core::OutputMode::Discard;
  spec.stderr_mode = core::OutputMode::Discard;
  spec.kill_on_drop = true;
  auto launcher = core::spawn(std::move(spec));
  ASSERT_TRUE(launcher.has_value()) << launcher.error();
  // Allows up to 30s for the child to reach its installer.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pid_file)) << "the installer never started";
  const pid_t installer = std::stoi(read(pid_file));
  ASSERT_TRUE(core::process_exists(installer));

  // Once the launcher is killed and reaped, the installer gets 5s to vanish. A survivor is killed
  // at the end, so no sleep outlives the test.
  core::kill_pid(launcher->pid());
  launcher->wait();
  const auto gone_by = std::chrono::steady_clock::now() + 5s;
  while (core::process_exists(installer) && std::chrono::steady_clock::now() < gone_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(core::process_exists(installer)) << "the installer outlived the launcher";
  if (core::process_exists(installer)) core::kill_pid(installer);
}

// Needs no shell: the java path does not exist, so starting it fails at once.
TEST_F(NeoForgeTest, JavaThatCannotStartEndsAtOnce) {
  status.java_binary = (dir / "no-such/java").string();
  auto r = install();
  ASSERT_FALSE(r);
  const std::string head = fmt::format("failed to start the NeoForge installer with {}: ", status.java_binary);
#ifdef _WIN32
  // The system's own words; which of its two not-found codes it gives for a missing folder varies.
  EXPECT_THAT(r.error(), testing::AnyOf(head + core::windows_error_text(ERROR_FILE_NOT_FOUND),
                                        head + core::windows_error_text(ERROR_PATH_NOT_FOUND)));
#else
  EXPECT_EQ(r.error(), head + "No such file or directory");
#endif
  // No attempt is logged, so a start failure is not retried.
  EXPECT_EQ(log_lines_containing("NeoForge install attempt"), 0u);
}

TEST_F(NeoForgeTest, ExistingLauncherProfilesAreLeftAlone) {
  SKIP_WITHOUT_SH();
  // Existing profiles, including an unrelated key, must come back byte for byte.
  write_file(root / "launcher_profiles.json", R"({"profiles":{"x":{}},"other":1})");
  java_does(write_profile() + write_client());
  ASSERT_TRUE(install());
  EXPECT_EQ(read(root / "launcher_profiles.json"), R"({"profiles":{"x":{}},"other":1})");
}

TEST_F(NeoForgeTest, InstallerRunsOnlyAfterItsDigestMatched) {
  SKIP_WITHOUT_SH();
  java_does(write_profile() + write_client());
  const std::string installer = mirror.neoforge_installer_path();

  // Without a pinned digest the repository's side file is asked.
  status.neoforge->installer_sha1.clear();
  // With the pinned digest cleared, the digest comes from the .sha1 file next to the installer,
  // and each of the two is fetched once.
  ASSERT_TRUE(install());
  EXPECT_EQ(count_requests(world, installer + ".sha1"), 1u);
  EXPECT_EQ(count_requests(world, installer), 1u);

  // Served bytes that differ from the pinned digest never run.
  fs::remove_all(root);
  fs::remove(runs());
  status.neoforge->installer_sha1 = mirror.neoforge_installer_sha1();
  // Replaces the served installer so its bytes no longer match the pinned digest.
  mirror.put(installer, "PK something else");
  auto r = install();
  ASSERT_FALSE(r);
  // The mismatch names the installer URL. The script never ran, and no installer jar is kept.
  EXPECT_EQ(r.error().rfind("checksum mismatch for " + world.url(installer), 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(runs()));
  EXPECT_FALSE(fs::exists(root / "installers/neoforge-21.1.77-installer.jar"));
}

TEST_F(NeoForgeTest, StubInstallerOnARealJvmRunsOnce) {
  // Needs both a stub installer built with a JDK at build time and a java on PATH.
  if (!GameMirror::installer_available()) GTEST_SKIP() << "no JDK at build time";
  SKIP_WITHOUT_JAVA();
  status.java_binary = "java";
  ProgressLog progress;
  ASSERT_TRUE(install(progress.report()));
  // A real install reports exactly one progress call.
  EXPECT_EQ(progress.calls(), (std::vector<ProgressCall>{{"checking-minecraft", 0, 0}}));
  EXPECT_TRUE(neoforge_is_installed(root, "21.1.77"));
  EXPECT_EQ(read(neoforge_client_jar_path(root, "21.1.77")), mirror.neoforge_client_jar());

  auto profile = load_neoforge_profile(root, "21.1.77", "1.21.1");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->id, "neoforge-21.1.77");

  // A second install reruns neither the stub nor the download.
  ASSERT_TRUE(install());
  EXPECT_EQ(line_count(root / "stub-installer-runs.txt"), 1u);
  EXPECT_EQ(count_requests(world, mirror.neoforge_installer_path()), 1u);
}

TEST_F(NeoForgeTest, ProfileIsReadAndChecked) {
  const fs::path path = neoforge_version_json_path(root, "21.1.77");
  // A missing file gives a read error carrying the system's message.
  auto missing = load_neoforge_profile(root, "21.1.77", "1.21.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("failed to read {}: No such file or directory", path.string()));

  write_file(path, R"({"id":"neoforge-21.1.77","mainClass":"M"})");
  auto no_parent = load_neoforge_profile(root, "21.1.77", "1.21.1");
  ASSERT_FALSE(no_parent);
  // A profile without inheritsFrom counts as built for the empty version.
  EXPECT_EQ(no_parent.error(), "NeoForge 21.1.77 is for Minecraft '', but the manifest pins 1.21.1");

  write_file(path, mirror.neoforge_profile().dump());
  auto other = load_neoforge_profile(root, "21.1.77", "1.21.4");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "NeoForge 21.1.77 is for Minecraft '1.21.1', but the manifest pins 1.21.4");

  write_file(path, R"({"inheritsFrom":"1.21.1"})");
  auto broken = load_neoforge_profile(root, "21.1.77", "1.21.1");
  ASSERT_FALSE(broken);
  // Only the prefix is checked, since the parser appends more detail after it.
  EXPECT_EQ(broken.error().rfind("failed to parse NeoForge profile: missing field `id`", 0), 0u) << broken.error();
}

// Keeps the last `count` lines joined by " | ". CRLF endings are trimmed and a final newline adds
// no empty item. A blank line inside stays as an empty item, and text with fewer lines than
// `count` is returned whole.
TEST(NeoForgeOutputTail, Table) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"", 7, ""},
      {"one", 7, "one"},
      {"a\nb\n", 7, "a | b"},
      {"a\r\nb\r\nc", 2, "b | c"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", 7, "3 | 4 | 5 | 6 | 7 | 8 | 9"},
      {"a\n\nb\n", 7, "a |  | b"},
  };
  for (const auto& [text, count, tail] : cases) EXPECT_EQ(output_tail(text, count), tail) << text;
}

}  // namespace
}  // namespace launch
