// The Windows install end to end: the local world's signed feed, a ZIP
// package, and an installed program folder with a non-ASCII name whose
// program is a copy of this test program, running while it is replaced.
// The copies play small parts before GoogleTest starts, told by a variable.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/wide_text.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/update_feed.hpp"
#include "platform/events.hpp"
#include "platform/package_updater.hpp"
#include "platform/windows/self_updater_windows.hpp"
#include "provision/archive.hpp"
#include "update/apply.hpp"
#include "update/background.hpp"
#include "update/install.hpp"
#include "update/program_files.hpp"
#include "shell/config.hpp"
#include "update_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using updtest::Scratch;
namespace fs = std::filesystem;
namespace win = platform::windows_updater;

constexpr const char* kExe = "quarvelin-launcher.exe";
constexpr const char* kStable = "/launcher/latest.json";
constexpr const wchar_t* kRole = L"QUARVELIN_UPDATE_TEST_ROLE";
constexpr const wchar_t* kOut = L"QUARVELIN_UPDATE_TEST_OUT";

std::wstring env(const wchar_t* name) {
  wchar_t buf[1024] = {};
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

// Runs before main(): a copy started by a test plays its part and exits.
//   sleep:       says "ready" and runs until killed (a running launcher)
//   replacement: waits for the program it replaces, then writes its
//                arguments to the file named by kOut
//   fail:        ends at once with code 3 (a program that cannot run)
const bool g_role = [] {
  const std::wstring role = env(kRole);
  if (role.empty()) return false;
  if (role == L"sleep") {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);
    ::Sleep(120'000);
    std::_Exit(0);
  }
  if (role == L"replacement") {
    const bool waited = win::wait_for_replaced_process(30s);
    const nlohmann::json out = {{"args", win::current_process_args()},
                                {"waited", waited},
                                {"variable_left", !env(L"QUARVELIN_REPLACES").empty()}};
    (void)core::write_file_atomic(fs::path(env(kOut)), out.dump());
    std::_Exit(0);
  }
  std::_Exit(3);
}();

fs::path self_path() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

const std::string& self_bytes() {
  static const std::string bytes = updtest::read(self_path());
  return bytes;
}

// This program with a tail that tells the versions apart; still a program.
std::string program(const std::string& text) { return self_bytes() + text; }

bool ends_with(const std::string& bytes, const std::string& tail) { return bytes.ends_with(tail); }

// Only the headers of this program with the tail: a program by every check
// an install makes, and small, for packages that are never run.
std::string program_headers(const std::string& text) { return self_bytes().substr(0, 4096) + text; }

// Sets a variable for the children started while it lives.
struct ScopedEnv {
  const wchar_t* name;
  ScopedEnv(const wchar_t* n, const std::wstring& value) : name(n) { ::SetEnvironmentVariableW(n, value.c_str()); }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name, nullptr); }
};

// A copy of this program, running as "sleep" until the test ends.
struct Running {
  std::optional<core::Process> process;
  explicit Running(const fs::path& exe) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    core::ProcessSpec spec;
    spec.program = core::path_utf8(exe);
    spec.env_set.emplace("QUARVELIN_UPDATE_TEST_ROLE", "sleep");
    spec.stdout_mode = core::OutputMode::Lines;
    spec.stderr_mode = core::OutputMode::Discard;
    spec.on_line = [&](core::OutputStream, std::string line) {
      std::lock_guard lock(mu);
      ready = ready || line == "ready";
      cv.notify_all();
    };
    auto p = core::spawn(std::move(spec));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (!p) return;
    process.emplace(std::move(*p));
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ready; })) << "the copy never started";
  }
  ~Running() {
    if (process) {
      process->kill();
      process->wait_for(10s);
    }
  }
  bool runs() const { return process && !process->try_wait(); }
};

// Holds a file open the way a program holds a file it works on: others may
// read it, but not rename or delete it.
struct Locked {
  HANDLE h;
  explicit Locked(const fs::path& p)
      : h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr)) {
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
  }
  ~Locked() { release(); }
  void release() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

// Thrown by a move to stand for the process ending there (a kill, a power cut).
struct Cut {};

class WindowsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start());
    install_dir = scratch.dir / core::utf8_path("Quarvelin Лаунчер ü");
    put_old_program();
    config.backend.api_base_url = world.base_url() + "/";
    config.auth.active_provider = "demo";
    config.update.enabled = true;
    config.update.feed_url = world.url(kStable);
    config.update.pubkey = feed.key().public_key_base64();
  }

  void put_old_program() {
    std::error_code ec;
    fs::remove_all(install_dir, ec);
    write("quarvelin-launcher.exe", program("old program"));
    write("binaries/easytier-core.exe", "old core");
    write("config/launcher.config.json", "old config");
    write("only-in-old.txt", "old only");
    write(win::kInstallMarker, "");
  }
  void write(const std::string& rel, const std::string& bytes) {
    const fs::path p = install_dir / core::utf8_path(rel);
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(core::write_file_atomic(p, bytes));
  }
  fs::path at(const std::string& rel) const { return (install_dir / core::utf8_path(rel)).make_preferred(); }
  std::string read(const std::string& rel) const { return updtest::read(at(rel)); }

  static std::string package(const std::string& version, std::optional<std::string> exe = std::nullopt) {
    std::vector<fakeworld::ArchiveEntry> entries = {
        {"binaries/easytier-core.exe", "core " + version},
        {"config/launcher.config.json", "config " + version},
        {"only-in-new.txt", "new only"},
    };
    entries.push_back({kExe, exe.value_or(program_headers("program " + version))});
    return fakeworld::make_zip(entries);
  }
  void publish(const std::string& version) { feed.publish(kStable, version, package(version)); }

  // Every file below the folder with what it holds (long ones by size and
  // tail), leftovers included.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(install_dir)) {
      if (e.is_directory()) continue;
      std::string bytes = updtest::read(e.path());
      if (bytes.size() > 256) bytes = std::to_string(bytes.size()) + ":" + bytes.substr(bytes.size() - 32);
      out[core::path_utf8(e.path().lexically_relative(install_dir))] = bytes;
    }
    return out;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_dir)) {
      const std::string name = core::path_utf8(e.path().filename());
      if (name.starts_with(".old-") || name.starts_with(".update-")) out.push_back(name);
    }
    return out;
  }

  // The launcher's installation: the snapshot without the leftovers.
  std::map<std::string, std::string> installation() const {
    auto out = snapshot();
    std::erase_if(out, [](const auto& e) { return e.first.starts_with(".old-") || e.first.starts_with(".update-"); });
    return out;
  }

  // A package unpacked over the folder by hand, its listed marker included.
  void unpack_over(const std::map<std::string, std::string>& files, const std::string& version) {
    platform::package_updater::InstallMarker marker{.format = 1, .version = version, .files = {}};
    for (const auto& [rel, bytes] : files) {
      write(rel, bytes);
      marker.files.push_back({rel, bytes.size()});
    }
    write(win::kInstallMarker, platform::package_updater::marker_text(marker));
  }

  // Made or last changed an hour ago, as a restart leaves an update's
  // leftovers: before anything now running started.
  void made_an_hour_ago(const std::string& rel) const {
    HANDLE h = ::CreateFileW(at(rel).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << rel;
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{};
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    t.QuadPart -= 3600ull * 10'000'000;
    const FILETIME then{t.LowPart, t.HighPart};
    EXPECT_TRUE(::SetFileTime(h, &then, &then, &then)) << rel;
    ::CloseHandle(h);
  }

  // An updater holding the waiting download, for installs driven step by step.
  std::unique_ptr<platform::SelfUpdater> updater() {
    auto builder = context().new_updater();
    EXPECT_TRUE(builder->set_endpoints({world.url(kStable)}));
    builder->set_pubkey(config.update.pubkey);
    auto built = builder->build();
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? std::move(*built) : nullptr;
  }

  win::Settings settings(std::string running = "0.3.12") const {
    win::Settings s;
    s.current_version = std::move(running);
    s.install_dir = install_dir;
    s.executable_name = kExe;
    s.check_timeout = 5s;
    s.download_page = "https://quarvelin.example/downloads";
    s.seams = seams;
    s.user_folders = user_folders;
    s.unpack = [](const fs::path& a, const fs::path& d) { return provision::extract_java_archive(a, d, "zip"); };
    return s;
  }

  update::UpdateContext context() {
    auto ctx = updtest::fresh_context(config);
    ctx.state = state;
    ctx.new_updater = [s = settings()] { return win::make_builder({{"https://builtin.invalid/latest.json"}, ""}, s); };
    ctx.stop_tunnel = [] {};
    ctx.relaunch = relaunch ? relaunch : [this]() -> std::expected<void, std::string> {
      relaunches++;
      return {};
    };
    return ctx;
  }

  // Downloads the offered update into the waiting slot.
  void download() {
    auto ctx = context();
    update::background_update_pass(ctx, config);
    ASSERT_TRUE(state->pending_version()) << "nothing was downloaded";
  }

  Scratch scratch;
  fakeworld::World world;
  fakeworld::UpdateFeed feed{world};
  fs::path install_dir;
  shell::AppConfig config;
  std::shared_ptr<update::UpdateState> state = std::make_shared<update::UpdateState>();
  std::atomic<int> relaunches{0};
  platform::Relauncher relaunch;
  win::MoveSeams seams;
  std::vector<fs::path> user_folders;

  // Moves go through as usual, but move number `*cut_at` (from 0) throws
  // Cut; a negative number never cuts. Gives the count of moves so far.
  std::shared_ptr<int> cut_at_move(std::shared_ptr<const int> cut_at) {
    auto moves = std::make_shared<int>(0);
    seams.move = [moves, cut_at](const fs::path& from, const fs::path& to) -> unsigned long {
      if ((*moves)++ == *cut_at) throw Cut{};
      return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
    };
    return moves;
  }
  std::shared_ptr<int> cut_at_move(int n) { return cut_at_move(std::make_shared<const int>(n)); }
};

TEST_F(WindowsUpdate, ReplacesTheRunningProgramAndClearsItsFilesAtTheNextStart) {
  Running old(at(kExe));
  ASSERT_TRUE(old.runs());
  // What the install must work around: a running program cannot be replaced
  // under its name.
  write("probe.exe", "x");
  EXPECT_FALSE(::MoveFileExW(at("probe.exe").c_str(), at(kExe).c_str(), MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(fs::remove(at("probe.exe")));

  publish("0.4.0");
  download();
  ASSERT_TRUE(update::install_downloaded_update(context()));
  EXPECT_EQ(relaunches, 1);
  EXPECT_TRUE(ends_with(read(kExe), "program 0.4.0"));
  EXPECT_TRUE(win::runnable_program(at(kExe)));
  EXPECT_EQ(read("binaries/easytier-core.exe"), "core 0.4.0");
  EXPECT_EQ(read("config/launcher.config.json"), "config 0.4.0");
  EXPECT_EQ(read("only-in-new.txt"), "new only");
  // Not the launcher's by the older marker's known files, nor the new package's: kept.
  EXPECT_EQ(read("only-in-old.txt"), "old only");
  EXPECT_TRUE(fs::exists(at(win::kInstallMarker)));
  EXPECT_TRUE(old.runs());

  // The old program still runs from its files moved aside: they stay.
  ASSERT_EQ(leftovers().size(), 1u);
  auto tidied = win::tidy_installation(install_dir, kExe);
  EXPECT_GE(tidied.in_use, 1u);
  EXPECT_EQ(leftovers().size(), 1u);

  old.process->kill();
  old.process->wait_for(10s);
  tidied = win::tidy_installation(install_dir, kExe);
  EXPECT_EQ(tidied.in_use, 0u);
  EXPECT_EQ(tidied.removed, 1u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(ends_with(read(kExe), "program 0.4.0"));
}

// The player's files in the launcher's folder (beside the program, in one
// of its folders, a folder of their own) never move: through an install,
// a rollback and the next start's tidy. Refused folders are not touched.
TEST_F(WindowsUpdate, OnlyTheListedFilesMoveAndThePlayersStay) {
  const std::map<std::string, std::string> theirs = {
      {"my notes ü.txt", "the player's notes"},
      {"config/my-keys.txt", "keys"},
      {"screenshots/2026/a.png", std::string("\x89PNG\0\xff", 7)},
  };
  const auto setup = [&] {
    put_old_program();
    ASSERT_TRUE(platform::package_updater::write_marker_for(install_dir, "0.3.12"));
    for (const auto& [rel, bytes] : theirs) write(rel, bytes);
  };
  const auto players_files_intact = [&] {
    for (const auto& [rel, bytes] : theirs) EXPECT_EQ(read(rel), bytes) << rel;
  };
  publish("0.4.0");

  setup();
  download();
  ASSERT_TRUE(update::install_downloaded_update(context()));
  EXPECT_TRUE(ends_with(read(kExe), "program 0.4.0"));
  EXPECT_FALSE(fs::exists(at("only-in-old.txt")));  // listed, and not in the new version
  players_files_intact();
  (void)win::tidy_installation(install_dir, kExe);
  EXPECT_TRUE(leftovers().empty());
  players_files_intact();
  auto marker = platform::package_updater::read_marker(install_dir);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->files.size(), 4u);

  // The new program does not start: the previous files come back.
  setup();
  state->applying = false;
  relaunch = [] { return std::expected<void, std::string>(std::unexpected("ended at once")); };
  download();
  ASSERT_FALSE(update::install_downloaded_update(context()));
  EXPECT_TRUE(ends_with(read(kExe), "old program"));
  EXPECT_EQ(read("only-in-old.txt"), "old only");
  EXPECT_FALSE(fs::exists(at("only-in-new.txt")));
  players_files_intact();
  EXPECT_TRUE(leftovers().empty());
  relaunch = nullptr;

  // Refused, nothing moved: one of the player's own folders; a list that
  // names a file outside the folder.
  struct Refusal {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Refusal refusals[] = {
      {"Downloads", [&] { user_folders = {install_dir}; }, " is one of your own folders ("},
      {"a list naming a file outside",
       [&] { write(win::kInstallMarker, R"({"format":1,"files":[{"path":"..\\outside.txt","size":1}]})"); },
       "which is not a file inside the launcher's folder; nothing was changed"},
  };
  const fs::path outside = (install_dir.parent_path() / "outside.txt").make_preferred();
  ASSERT_TRUE(core::write_file_atomic(outside, "mine"));
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    setup();
    user_folders.clear();
    c.arrange();
    const auto before = snapshot();
    download();
    auto r = update::install_downloaded_update(context());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(updtest::read(outside), "mine");
  }
}

TEST_F(WindowsUpdate, AMoveThatFailsPutsEveryFileBack) {
  // Moves run: the 4 launcher's files aside (the program last; the older
  // marker owns only its known files and what the new package brings),
  // then 5 new ones in (the program first).
  struct Case {
    const char* name;
    int failing_move;
    const char* error_head;
  };
  const Case cases[] = {
      {"first file aside", 0, "update install failed: failed to move "},
      {"program aside", 3, "update install failed: failed to move "},
      {"program into place", 4, "update install failed: failed to move the new program into "},
      {"last file into place", 8, "update install failed: failed to move the new program into "},
  };
  publish("0.4.0");
  const auto before = snapshot();
  std::expected<void, std::string> r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto moves = std::make_shared<int>(0);
    seams.move = [moves, n = c.failing_move](const fs::path& from, const fs::path& to) -> unsigned long {
      if ((*moves)++ == n) return ERROR_ACCESS_DENIED;
      return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
    };
    download();
    r = update::install_downloaded_update(context());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_head)) << r.error();
    EXPECT_NE(r.error().find(core::windows_error_text(ERROR_ACCESS_DENIED)), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(relaunches, 0);
    EXPECT_FALSE(state->applying);
  }

  // A file that cannot even be put back waits beside the package, and the
  // next start puts it back.
  auto moves = std::make_shared<int>(0);
  seams.move = [moves, this](const fs::path& from, const fs::path& to) -> unsigned long {
    if ((*moves)++ == 5 || to == at("config/launcher.config.json")) return ERROR_SHARING_VIOLATION;
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
  };
  download();
  r = update::install_downloaded_update(context());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("; " + core::path_utf8(at("config/launcher.config.json")) + " could not be put back: "),
            std::string::npos)
      << r.error();
  EXPECT_FALSE(fs::exists(at("config/launcher.config.json")));
  EXPECT_EQ(win::tidy_installation(install_dir, kExe).mended, win::Tidied::Mended::undone);
  EXPECT_EQ(snapshot(), before);

  // A file some program holds open cannot be moved aside: the same.
  seams.move = nullptr;
  Locked held(at("config/launcher.config.json"));
  download();
  r = update::install_downloaded_update(context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("update install failed: failed to move " +
                                    core::path_utf8(at("config/launcher.config.json")) + " aside: "))
      << r.error();
  EXPECT_EQ(snapshot(), before);

  // Released, the next install goes through.
  held.release();
  download();
  ASSERT_TRUE(update::install_downloaded_update(context()));
  EXPECT_EQ(read("config/launcher.config.json"), "config 0.4.0");
}

TEST_F(WindowsUpdate, ANewProgramThatEndsAtOnceGivesWayToThePreviousOne) {
  feed.publish(kStable, "0.4.0", package("0.4.0", program("program 0.4.0")));
  download();
  // The installed copy plays "fail": it ends within any grace period, however
  // slow the start (the wait ends when it does).
  ScopedEnv role(kRole, L"fail");
  // As the launcher's relaunch, but returning where it would end this process.
  relaunch = [this]() -> std::expected<void, std::string> {
    auto started = win::start_replacement(at(kExe), win::current_process_args(), ::GetCurrentProcess(), 60s);
    if (!started) return std::unexpected(started.error());
    return {};
  };
  auto r = update::install_downloaded_update(context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update install failed: the new program did not start (" + core::path_utf8(at(kExe)) +
                           " ended at once with exit code 3)");
  EXPECT_TRUE(ends_with(read(kExe), "old program"));
  EXPECT_EQ(read("config/launcher.config.json"), "old config");
  EXPECT_EQ(read("only-in-old.txt"), "old only");
  EXPECT_FALSE(fs::exists(at("only-in-new.txt")));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(state->applying);
}

TEST_F(WindowsUpdate, TheNewProgramGetsTheArgumentsAndWaitsForTheOldOneToEnd) {
  Running replaced(self_path());
  ASSERT_TRUE(replaced.runs());
  HANDLE replaced_handle = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_DUP_HANDLE, FALSE,
                                         static_cast<DWORD>(replaced.process->pid()));
  ASSERT_NE(replaced_handle, nullptr);
  const fs::path out = scratch.dir / core::utf8_path("started ü.json");
  const std::vector<std::string> args = {"--minimized", "two words", "ünïcødé \"quoted\"", ""};

  std::unique_ptr<win::StartedProgram> started;
  {
    ScopedEnv role(kRole, L"replacement");
    ScopedEnv where(kOut, out.wstring());
    auto s = win::start_replacement(at(kExe), args, replaced_handle, 0ms);
    ASSERT_TRUE(s) << s.error();
    started = std::move(*s);
  }
  ::CloseHandle(replaced_handle);
  // The variable is the new program's alone.
  EXPECT_TRUE(env(L"QUARVELIN_REPLACES").empty());

  // While the old one runs, the new one only waits.
  EXPECT_FALSE(started->ended_within(1500ms));
  EXPECT_FALSE(fs::exists(out));

  replaced.process->kill();
  EXPECT_EQ(started->ended_within(30s), 0u);
  auto seen = nlohmann::json::parse(updtest::read(out), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << updtest::read(out);
  EXPECT_EQ(seen["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(seen["waited"], true);
  EXPECT_EQ(seen["variable_left"], false);

  // Started by anything else, a program has nothing to wait for.
  EXPECT_FALSE(win::wait_for_replaced_process(10ms));
}

TEST_F(WindowsUpdate, NothingIsTouchedForAPackageThatIsRefused) {
  struct Case {
    const char* name;
    std::string package;
    bool tamper;  // the waiting bytes replaced after their download was checked
    bool marker;
    std::string error;
  };
  const std::string other_program = package("0.4.0", "a text, not a program");
  const std::string no_program = fakeworld::make_zip({{"something-else.exe", program_headers("x")}});
  // An older release, signed, offered under a newer version: its own list says which it is.
  const std::string older = fakeworld::make_zip(
      {{kExe, program_headers("program 0.3.0")},
       {win::kInstallMarker, platform::package_updater::marker_text({.format = 1, .version = "0.3.0", .files = {}})}});
  const Case cases[] = {
      {"bytes changed while waiting", package("0.4.0"), true, true,
       "update install failed: signature verification failed"},
      {"not a program", other_program, false, true,
       "update install failed: the package's quarvelin-launcher.exe is not an executable program"},
      {"no program", no_program, false, true, "update install failed: the package holds no quarvelin-launcher.exe"},
      {"an older release offered as 0.4.0", older, false, true,
       "update install failed: the package is version 0.3.0, not the 0.4.0 the feed offered; nothing was changed"},
      {"not the launcher's folder", package("0.4.0"), false, false,
       "update install failed: " + core::path_utf8(install_dir) +
           " is not an installation of the launcher, so the update does not replace it; download the new version "
           "from https://quarvelin.example/downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    if (!c.marker) fs::remove(at(win::kInstallMarker));
    const auto before = snapshot();
    auto moves = std::make_shared<int>(0);
    seams.move = [moves](const fs::path& from, const fs::path& to) -> unsigned long {
      ++*moves;
      return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
    };
    feed.publish(kStable, "0.4.0", c.package);
    download();
    if (c.tamper) {
      auto waiting = state->take_pending();
      ASSERT_TRUE(core::write_file_atomic(waiting->package->path(), package("0.4.0", program_headers("evil"))));
      state->store_pending(std::move(*waiting));
    }
    auto r = update::install_downloaded_update(context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(*moves, 0);
    EXPECT_EQ(snapshot(), before);
  }

  // Signed with a key the launcher does not trust: never even downloaded.
  put_old_program();
  const fakeworld::SigningKey other("another-seed-of-thirty-two-bytes", {1, 2, 3, 4, 5, 6, 7, 8});
  feed.publish(kStable, "0.4.0", package("0.4.0"), std::nullopt, other.sign(package("0.4.0")));
  update::background_update_pass(context(), config);
  EXPECT_FALSE(state->pending_version());
}

// A process cut off in the middle of the swap. The program moves last out
// and first in: cut before the new program is in, the next start puts the
// old files back; cut after it, the new program is the one that starts,
// and the update is finished instead. Either way one whole version stands
// in the folder and nothing is left beside it.
TEST_F(WindowsUpdate, AnInstallCutOffMidwayIsMendedAtTheNextStart) {
  struct Case {
    const char* name;
    int cut_at_move;
    win::Tidied::Mended mended;
  };
  // Moves: 4 aside (the program last, at 3), then 5 in (the program first, at 4).
  const Case cases[] = {{"half the files aside", 2, win::Tidied::Mended::undone},
                        {"the new program in, the rest not", 5, win::Tidied::Mended::finished},
                        {"all but the marker in", 8, win::Tidied::Mended::finished}};
  publish("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    const auto before = snapshot();
    cut_at_move(c.cut_at_move);
    download();
    auto pending = state->take_pending();
    auto builder = context().new_updater();
    ASSERT_TRUE(builder->set_endpoints({world.url(kStable)}));
    builder->set_pubkey(config.update.pubkey);
    auto updater = builder->build();
    ASSERT_TRUE(updater);
    EXPECT_THROW((void)(*updater)->install(pending->update, pending->package), Cut);
    EXPECT_FALSE(leftovers().empty());

    auto tidied = win::tidy_installation(install_dir, kExe);
    EXPECT_EQ(tidied.mended, c.mended);
    EXPECT_TRUE(tidied.stuck.empty());
    EXPECT_TRUE(leftovers().empty());
    if (c.mended == win::Tidied::Mended::undone) {
      EXPECT_EQ(snapshot(), before);
    } else {
      EXPECT_TRUE(ends_with(read(kExe), "program 0.4.0"));
      EXPECT_EQ(read("binaries/easytier-core.exe"), "core 0.4.0");
      EXPECT_EQ(read("config/launcher.config.json"), "config 0.4.0");
      EXPECT_EQ(read("only-in-new.txt"), "new only");
      EXPECT_EQ(read("only-in-old.txt"), "old only");  // not the launcher's by the older marker
      auto marker = platform::package_updater::read_marker(install_dir);
      ASSERT_TRUE(marker);
      EXPECT_EQ(marker->files.size(), 4u);
    }
  }
}

// The folder as the swap leaves it at each of its steps, then a start: it
// mends the folder before it reads anything of it, says what it did, and
// reads its own configuration. (Before, the configuration was read first:
// moved aside, it failed the start, which never reached the tidy.)
TEST_F(WindowsUpdate, AStartAfterACutSwapMendsFirstThenReadsItsConfiguration) {
  const auto config_of = [](const std::string& version) {
    return R"({"branding":{"appName":"Quarvelin )" + version +
           R"(","accentColor":"#102030"},"auth":{"activeProvider":"p","providers":[]},)"
           R"("backend":{"apiBaseUrl":"https://backend.invalid","tunnel":{"bootstrapPath":"/t"}}})";
  };
  struct Case {
    const char* name;
    int cut_at_move;
    const char* note;
    const char* version;
  };
  // Moves: the marker, the tunnel program and the configuration aside, the
  // program last (3); the program in first (4), the rest after it.
  const Case cases[] = {
      {"configuration moved aside, the new one not in", 3, "an interrupted update was undone", "0.3.12"},
      {"the new program in, its configuration not", 5, "an interrupted update was finished; 0.4.0 is installed",
       "0.4.0"},
  };
  feed.publish(kStable, "0.4.0",
               fakeworld::make_zip({{"binaries/easytier-core.exe", "core 0.4.0"},
                                    {"config/launcher.config.json", config_of("0.4.0")},
                                    {kExe, program_headers("program 0.4.0")},
                                    {win::kInstallMarker, platform::package_updater::marker_text(
                                                              {.format = 1, .version = "0.4.0", .files = {}})}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    write("config/launcher.config.json", config_of("0.3.12"));
    cut_at_move(c.cut_at_move);
    download();
    auto pending = state->take_pending();
    auto builder = context().new_updater();
    ASSERT_TRUE(builder->set_endpoints({world.url(kStable)}));
    builder->set_pubkey(config.update.pubkey);
    auto updater = builder->build();
    ASSERT_TRUE(updater);
    EXPECT_THROW((void)(*updater)->install(pending->update, pending->package), Cut);
    pending.reset();

    // The start's steps, in its order.
    const auto notes = update::tidy_after_update(at(kExe));
    auto loaded = shell::read_app_config(shell::resolve_config_path({std::nullopt, install_dir}));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->branding.app_name, std::string("Quarvelin ") + c.version);
    ASSERT_FALSE(notes.empty());
    EXPECT_TRUE(notes[0].warning);
    EXPECT_TRUE(notes[0].text.starts_with(c.note)) << notes[0].text;
    EXPECT_TRUE(leftovers().empty());
  }
}

// The previous program put back (the new one ended at once), cut off after
// each of its moves: the new files go out, the marker first and the
// program last (moves 0-4), then the previous ones in, the program first
// and the marker last (5-8). The start after it finds one whole version:
// the new one while the new program has not gone out, the previous one
// after; the player's files stay.
TEST_F(WindowsUpdate, APutBackCutOffAtAnyMoveIsMendedAtTheNextStart) {
  constexpr int kMoves = 9;
  constexpr int kNewProgramOut = 4;
  publish("0.4.0");
  for (int cut = 0; cut <= kMoves; ++cut) {
    SCOPED_TRACE("cut before move " + std::to_string(cut));
    put_old_program();
    write("my notes ü.txt", "the player's notes");
    const auto previous = installation();
    auto cut_at = std::make_shared<int>(-1);
    auto moves = cut_at_move(cut_at);
    download();
    auto pending = state->take_pending();
    auto up = updater();
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->install(pending->update, pending->package));
    pending.reset();
    const auto updated = installation();
    ASSERT_TRUE(ends_with(updated.at(kExe), "program 0.4.0"));

    *moves = 0;
    *cut_at = cut;
    if (cut < kMoves) {
      EXPECT_THROW((void)up->restore_previous(), Cut);
    } else {
      ASSERT_TRUE(up->restore_previous());
      EXPECT_EQ(*moves, kMoves);
    }

    const auto tidied = win::tidy_installation(install_dir, kExe);
    EXPECT_TRUE(tidied.stuck.empty());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(installation(), cut <= kNewProgramOut ? updated : previous);
  }
}

// After a restart the id in a leftover's name may be any program's. One
// that started after the leftover was made did not leave it: the mending
// goes on while it runs.
TEST_F(WindowsUpdate, ALeftoverNamedWithTheIdOfAnUnrelatedProcessIsMended) {
  struct Case {
    const char* name;
    int cut_at_move;
    const char* program;
  };
  const Case cases[] = {{"configuration moved aside, the program not", 3, "old program"},
                        {"the new program in, its configuration not", 5, "program 0.4.0"}};
  publish("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    cut_at_move(c.cut_at_move);
    download();
    auto pending = state->take_pending();
    auto up = updater();
    ASSERT_TRUE(up);
    EXPECT_THROW((void)up->install(pending->update, pending->package), Cut);
    pending.reset();

    Running unrelated(self_path());
    ASSERT_TRUE(unrelated.runs());
    const std::string mine = std::to_string(::GetCurrentProcessId()) + "-";
    const std::string theirs = std::to_string(unrelated.process->pid()) + "-";
    for (const auto& name : leftovers()) {
      const auto at_pid = name.find(mine);
      ASSERT_NE(at_pid, std::string::npos) << name;
      const std::string renamed = name.substr(0, at_pid) + theirs + name.substr(at_pid + mine.size());
      fs::rename(at(name), at(renamed));
      made_an_hour_ago(renamed);
    }

    const auto tidied = win::tidy_installation(install_dir, kExe);
    EXPECT_NE(tidied.mended, win::Tidied::Mended::nothing);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(ends_with(read(kExe), c.program));
    EXPECT_TRUE(fs::exists(at("config/launcher.config.json")));
    EXPECT_TRUE(fs::exists(at(win::kInstallMarker)));
    EXPECT_TRUE(unrelated.runs());
  }
}

// Cut off with no program in place (the previous one aside, the new one
// not in), the folder is mended by unpacking a package over it, the new
// one or the previous. The start that follows, from the unpacked program,
// finds that package's whole installation: it moves nothing over it, warns
// of nothing and keeps no leftover.
TEST_F(WindowsUpdate, UnpackingAPackageOverAFolderLeftWithNoProgramMakesItWhole) {
  struct Case {
    const char* name;
    std::string version;
    std::map<std::string, std::string> files;
  };
  const Case cases[] = {
      {"the new package", "0.4.0",
       {{kExe, program("program 0.4.0")},
        {"binaries/easytier-core.exe", "core 0.4.0"},
        {"config/launcher.config.json", "config 0.4.0"},
        {"only-in-new.txt", "new only"}}},
      {"the previous package", "0.3.12",
       {{kExe, program("old program")},
        {"binaries/easytier-core.exe", "old core"},
        {"config/launcher.config.json", "old config"}}},
  };
  publish("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    write("my notes ü.txt", "the player's notes");
    // Moves: 4 aside, the program last (3); the new program in first (4).
    cut_at_move(4);
    download();
    auto pending = state->take_pending();
    auto up = updater();
    ASSERT_TRUE(up);
    EXPECT_THROW((void)up->install(pending->update, pending->package), Cut);
    pending.reset();
    ASSERT_FALSE(fs::exists(at(kExe)));

    unpack_over(c.files, c.version);
    const auto unpacked = installation();
    Running started(at(kExe));
    ASSERT_TRUE(started.runs());
    const auto notes = update::tidy_after_update(at(kExe));
    for (const auto& n : notes) EXPECT_FALSE(n.warning) << n.text;
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(installation(), unpacked);
    auto marker = platform::package_updater::read_marker(install_dir);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, c.version);
  }
}

#ifdef TESTHOST_PATH
// The id of a process that has ended.
std::string ended_pid() {
  core::ProcessSpec spec;
  spec.program = core::path_utf8(self_path());
  spec.env_set.emplace("QUARVELIN_UPDATE_TEST_ROLE", "fail");
  auto p = core::spawn(std::move(spec));
  if (!p) return "1";
  p->wait();
  return std::to_string(p->pid());
}

// Starts the program in the folder and waits until it serves; its output.
std::expected<std::string, std::string> start_until_served(const fs::path& exe) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto seen = std::make_shared<std::string>();
  auto served = std::make_shared<bool>(false);
  core::ProcessSpec spec;
  spec.program = core::path_utf8(exe);
  spec.env_remove = {"LAUNCHER_CONFIG_PATH"};
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Lines;
  spec.on_line = [=](core::OutputStream, std::string line) {
    std::lock_guard lock(*mu);
    *seen += line + "\n";
    *served = *served || line.starts_with("testhost: http://127.0.0.1:");
    cv->notify_all();
  };
  auto p = core::spawn(std::move(spec));
  if (!p) return std::unexpected(p.error());
  bool ok;
  {
    std::unique_lock lock(*mu);
    ok = cv->wait_for(lock, 90s, [&] { return *served; });
  }
  p->kill();
  p->wait_for(30s);
  std::lock_guard lock(*mu);
  if (!ok) return std::unexpected("the program did not serve:\n" + *seen);
  return *seen;
}

// The same, started for real: the test host (the launcher's back end and
// start without the window, which Wine cannot open) is the program in the
// folder, old and new. Cut with its configuration moved aside, or with the
// new program in and its configuration not, it starts, says what it mended,
// then reads the configuration beside it.
TEST_F(WindowsUpdate, TheProgramStartedAfterACutSwapMendsBeforeItReadsItsConfiguration) {
  const std::string host = updtest::read(TESTHOST_PATH);
  ASSERT_FALSE(host.empty());
  const auto config_of = [this](const std::string& version) {
    return R"({"branding":{"appName":"Quarvelin )" + version +
           R"(","accentColor":"#102030"},"auth":{"activeProvider":"p","providers":[]},)"
           R"("backend":{"apiBaseUrl":")" + world.base_url() + R"(","tunnel":{"bootstrapPath":"/t"}}})";
  };
  struct Case {
    const char* name;
    int cut_at_move;
    const char* note;
  };
  const Case cases[] = {
      {"configuration moved aside, the new one not in", 3, "an interrupted update was undone"},
      {"the new program in, its configuration not", 5, "an interrupted update was finished; 0.4.0 is installed"},
  };
  feed.publish(kStable, "0.4.0",
               fakeworld::make_zip({{"binaries/easytier-core.exe", "core 0.4.0"},
                                    {"config/launcher.config.json", config_of("0.4.0")},
                                    {kExe, host + std::string(1, '\0')},
                                    {win::kInstallMarker, platform::package_updater::marker_text(
                                                              {.format = 1, .version = "0.4.0", .files = {}})}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    write(kExe, host);
    write("config/launcher.config.json", config_of("0.3.12"));
    cut_at_move(c.cut_at_move);
    download();
    auto pending = state->take_pending();
    auto builder = context().new_updater();
    ASSERT_TRUE(builder->set_endpoints({world.url(kStable)}));
    builder->set_pubkey(config.update.pubkey);
    auto updater = builder->build();
    ASSERT_TRUE(updater);
    EXPECT_THROW((void)(*updater)->install(pending->update, pending->package), Cut);
    pending.reset();
    seams.move = nullptr;
    // As a process that ended there would have left them.
    const std::string mine = std::to_string(::GetCurrentProcessId()) + "-";
    const std::string ended = ended_pid();
    for (const auto& name : leftovers()) {
      const auto at_pid = name.find(mine);
      ASSERT_NE(at_pid, std::string::npos) << name;
      fs::rename(at(name), at(name.substr(0, at_pid) + ended + "-" + name.substr(at_pid + mine.size())));
    }

    auto out = start_until_served(at(kExe));
    ASSERT_TRUE(out) << out.error();
    const auto mended = out->find(c.note);
    const auto configured = out->find("loading launcher config from " + core::path_utf8(at("config/launcher.config.json")));
    ASSERT_NE(mended, std::string::npos) << *out;
    ASSERT_NE(configured, std::string::npos) << *out;
    EXPECT_LT(mended, configured) << *out;
    EXPECT_TRUE(leftovers().empty());
  }
}
#endif

TEST_F(WindowsUpdate, TidyingRemovesOnlyTheUpdatesOwnLeftovers) {
  Running alive_process(self_path());
  const std::string alive = std::to_string(alive_process.process->pid());
  const std::string dead = [] {
    core::ProcessSpec spec;
    spec.program = core::path_utf8(self_path());
    spec.env_set.emplace("QUARVELIN_UPDATE_TEST_ROLE", "fail");
    auto p = core::spawn(std::move(spec));
    EXPECT_TRUE(p);
    p->wait();
    return std::to_string(p->pid());
  }();
  const std::string mine = std::to_string(::GetCurrentProcessId());
  const auto cases = updtest::leftover_cases(".", ".zip", "", dead, alive, mine);
  for (const auto& c : cases) write(c.name + "/" + kExe, "x");
  Locked in_use(at(".old-" + dead + "-0ddba11a/" + kExe));
  auto tidied = win::tidy_installation(install_dir, kExe);
  EXPECT_EQ(tidied.removed, 3u);
  EXPECT_EQ(tidied.in_use, 1u);
  EXPECT_EQ(tidied.mended, win::Tidied::Mended::nothing);
  EXPECT_TRUE(fs::exists(at(".old-" + dead + "-0ddba11a/" + kExe)));

  in_use.release();
  tidied = win::tidy_installation(install_dir, kExe);
  EXPECT_EQ(tidied.removed, 1u);
  EXPECT_EQ(tidied.in_use, 0u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(at(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(ends_with(read(kExe), "old program"));
}

// The start that follows an update: the replaced program has ended, but a
// file it moved aside is still held for a moment (its sidecars end with it,
// not at the same instant). The start waits for it rather than leaving the
// leftover until a later start; one that replaced nothing does not wait.
TEST_F(WindowsUpdate, AStartAfterAnUpdateWaitsAMomentForFilesTheEndedProgramStillHeld) {
  const std::string leftover = ".old-" + std::to_string(::GetCurrentProcessId()) + "-5eed1e55";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "after the replaced program" : "a plain start");
    write(leftover + "/" + kExe, "old program");
    write(leftover + "/binaries/easytier-core.exe", "old core");
    Locked held(at(leftover + "/binaries/easytier-core.exe"));
    std::thread letting_go([&] {
      std::this_thread::sleep_for(1s);
      held.release();
    });
    const auto notes = update::tidy_after_update(at(kExe), replaced);
    letting_go.join();
    const bool still_in_use =
        std::any_of(notes.begin(), notes.end(), [](const auto& n) { return n.text.find("still in use") != std::string::npos; });
    EXPECT_EQ(still_in_use, !replaced);
    EXPECT_EQ(leftovers().empty(), replaced);
    EXPECT_TRUE(ends_with(read(kExe), "old program"));
    (void)win::tidy_installation(install_dir, kExe);  // the plain start's leftover goes at the next
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
