// The Windows body of child processes. The child is this test program
// itself, told by an environment variable to play a small part before
// GoogleTest starts.
#include "core/process.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/wide_text.hpp"
#include "shared_handles_child_win32.hpp"

namespace {

using namespace std::chrono_literals;

// Names the variable g_child_role checks before main; child sets it through env_set, so only
// spawned copies take a role.
constexpr const char* kRoleVariable = "QUARVELIN_TEST_CHILD";

// WriteFile sends the bytes unchanged, with no CRT text-mode translation, so "\n" reaches the
// parent as one byte.
void write_handle(DWORD which, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Runs before main(): a child started by a test does its part and exits.
const bool g_child_role = [] {
  wchar_t role[32] = {};
  // A return of zero means the variable is unset, and this run goes on to GoogleTest as usual.
  if (::GetEnvironmentVariableW(L"QUARVELIN_TEST_CHILD", role, 32) == 0) return false;
  int argc = 0;
  // Arguments come from the wide command line, so non-ASCII ones survive, and are narrowed to
  // UTF-8; argv[0] is skipped.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(core::narrow(argv[i]));
  const std::wstring r = role;
  if (r == L"echo") {
    // The arguments go out as a JSON array, so the parent can compare them exactly, blanks, quotes
    // and empty strings included.
    write_handle(STD_OUTPUT_HANDLE, nlohmann::json(args).dump() + "\n");
    // std::_Exit ends the process at once, with no static destructors and no GoogleTest run.
    std::_Exit(0);
  }
  if (r == L"streams") {
    // Together these give the parent "to stdout\r\nsecond line\n" on stdout, with the stderr write
    // in between kept separate.
    write_handle(STD_OUTPUT_HANDLE, "to stdout\r\nsecond ");
    write_handle(STD_ERROR_HANDLE, "to stderr\n");
    write_handle(STD_OUTPUT_HANDLE, "line\n");
    std::_Exit(args.empty() ? 0 : std::atoi(args[0].c_str()));
  }
  if (r == L"env") {
    std::string out;
    for (const auto& name : args) {
      const char* v = std::getenv(name.c_str());
      out += name + "=" + (v ? v : "<unset>") + "\n";
    }
    wchar_t dir[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, dir);
    write_handle(STD_OUTPUT_HANDLE, out + "cwd=" + core::narrow(dir) + "\n");
    std::_Exit(0);
  }
  if (r == L"spawner") {
    // A grandchild that shares our output pipe, then wait.
    ::SetEnvironmentVariableW(L"QUARVELIN_TEST_CHILD", L"sleep");
    auto grandchild = test_child::start_sharing_std_handles(::GetCommandLineW());
    // Exit code 98 marks a failed start; the test then sees no grandchild line.
    if (!grandchild) std::_Exit(98);
    write_handle(STD_OUTPUT_HANDLE, "grandchild " + std::to_string(*grandchild) + "\n");
    ::Sleep(INFINITE);
  }
  if (r == L"keeper") {
    // Starts a bound grandchild the way the launcher starts its tunnel node,
    // then waits to be killed.
    core::ProcessSpec spec;
    // Starts itself again as a bound child, with kill_on_drop and its own group, that must end
    // when this process is killed from outside.
    spec.program = core::narrow(argv[0]);
    spec.env_set["QUARVELIN_TEST_CHILD"] = "sleep";
    spec.new_process_group = true;
    spec.kill_on_drop = true;
    spec.stdout_mode = core::OutputMode::Discard;
    spec.stderr_mode = core::OutputMode::Discard;
    auto kept = core::spawn(std::move(spec));
    if (!kept) std::_Exit(98);
    write_handle(STD_OUTPUT_HANDLE, "grandchild " + std::to_string(kept->pid()) + "\n");
    ::Sleep(INFINITE);
  }
  if (r == L"sleep") {
    write_handle(STD_OUTPUT_HANDLE, "sleeping\n");
    ::Sleep(INFINITE);
  }
  // Any unknown role exits with 99.
  std::_Exit(99);
}();

// GetModuleFileNameW gives this executable's full path, narrowed to UTF-8 for ProcessSpec.program.
std::string self_path() {
  wchar_t buf[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return core::narrow(buf);
}

core::ProcessSpec child(const std::string& role, std::vector<std::string> args = {}) {
  core::ProcessSpec spec;
  spec.program = self_path();
  spec.args = std::move(args);
  spec.env_set[kRoleVariable] = role;
  return spec;
}

TEST(WindowsProcess, ArgumentsArriveExactlyAsGiven) {
  // Cases for command-line quoting: an empty argument, trailing and lone backslashes, backslashes
  // before a quote, embedded quotes, and %PATH% and ^&|<>, which must arrive unexpanded.
  const std::vector<std::string> args = {
      "plain",      "two words", "",          R"(say "hi")",  R"(C:\my dir\)", R"(a\\"b)", R"(\)",
      "démo_世.txt", "tab\there", "trailing ", R"(""")",      "%PATH%",        "^&|<>",
  };
  auto out = core::run_to_completion(child("echo", args), 30s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->status.code, 0);
  auto got = nlohmann::json::parse(out->stdout_text).get<std::vector<std::string>>();
  EXPECT_EQ(got, args);
}

TEST(WindowsProcess, ProgramPathWithBlanksAndNonAsciiStarts) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // The folder name has blanks and non-ASCII characters, plus the pid to keep runs apart.
  const std::wstring dir = std::wstring(temp) + L"quarvelin dé 世 " + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring copy = dir + L"\\child copy.exe";
  ASSERT_TRUE(::CopyFileW(core::widen(self_path()).c_str(), copy.c_str(), FALSE));
  auto spec = child("echo", {"x y"});
  spec.program = core::narrow(copy);
  auto out = core::run_to_completion(spec, 30s);
  ::DeleteFileW(copy.c_str());
  ::RemoveDirectoryW(dir.c_str());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "[\"x y\"]\n");
}

TEST(WindowsProcess, StreamsStayApartAndTheExitCodeComesBack) {
  // 1000 lies beyond 255 and must still come back whole as the exit code.
  for (int code : {0, 3, 255, 1000}) {
    auto out = core::run_to_completion(child("streams", {std::to_string(code)}), 30s);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->status, (core::ExitStatus{code, std::nullopt}));
    EXPECT_EQ(out->stdout_text, "to stdout\r\nsecond line\n");
    EXPECT_EQ(out->stderr_text, "to stderr\n");
  }
}

// "to stdout\r\n" gives "to stdout", and the separate writes "second " and "line\n" join into one
// line.
TEST(WindowsProcess, LinesAreSplitWithCarriageReturnsDropped) {
  auto spec = child("streams");
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Discard;
  std::vector<std::string> lines;
  std::mutex mu;
  spec.on_line = [&](core::OutputStream, std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  };
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc.has_value()) << proc.error();
  ASSERT_TRUE(proc->wait_with_output(30s).has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"to stdout", "second line"}));
}

TEST(WindowsProcess, EnvironmentNamesIgnoreCaseAndTheWorkingFolderIsUsed) {
  ::SetEnvironmentVariableW(L"QUARVELIN_DROPPED", L"parent");
  ::SetEnvironmentVariableW(L"QUARVELIN_KEPT", L"parent");
  auto spec = child("env", {"QUARVELIN_DROPPED", "QUARVELIN_KEPT", "QUARVELIN_SET"});
  // Environment names are matched without regard to case, so the lower-case removal drops
  // QUARVELIN_DROPPED and "Quarvelin_Set" is read back as QUARVELIN_SET.
  spec.env_remove = {"quarvelin_dropped"};
  spec.env_set["Quarvelin_Set"] = "dé";
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  spec.working_dir = std::filesystem::path(temp);
  auto out = core::run_to_completion(std::move(spec), 30s);
  ::SetEnvironmentVariableW(L"QUARVELIN_DROPPED", nullptr);
  ::SetEnvironmentVariableW(L"QUARVELIN_KEPT", nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_NE(out->stdout_text.find("QUARVELIN_DROPPED=<unset>\n"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("QUARVELIN_KEPT=parent\n"), std::string::npos) << out->stdout_text;
  // Only the ASCII prefix of the set value is matched.
  EXPECT_NE(out->stdout_text.find("QUARVELIN_SET=d"), std::string::npos) << out->stdout_text;
  std::wstring cwd(temp);
  // GetTempPathW ends in a backslash, but the current folder is reported without one except at a
  // drive root such as "C:\", hence size > 3.
  if (cwd.size() > 3 && cwd.back() == L'\\') cwd.pop_back();
  EXPECT_NE(out->stdout_text.find("cwd=" + core::narrow(cwd)), std::string::npos) << out->stdout_text;
}

TEST(WindowsProcess, StartFailuresNameTheProgram) {
  struct Case {
    const char* what;
    std::string program;
    std::optional<std::filesystem::path> dir;
  };
  // Every case must be refused before a process starts; only the message prefix is checked, since
  // the reason text differs from case to case.
  const std::vector<Case> cases = {
      {"missing program", R"(C:\no\such\program.exe)", std::nullopt},
      {"batch file", R"(C:\x\run.cmd)", std::nullopt},
      {"quote in the program name", R"(C:\a"b.exe)", std::nullopt},
      {"missing working folder", self_path(), std::filesystem::path(L"C:\\no\\such\\folder")},
      {"bare name", "cmd.exe", std::nullopt},
      {"bare name without extension", "cmd", std::nullopt},
      {"relative path", R"(system32\cmd.exe)", std::nullopt},
      {"drive-relative path", "C:cmd.exe", std::nullopt},
      {"root of the current drive", R"(\windows\system32\cmd.exe)", std::nullopt},
  };
  for (const auto& c : cases) {
    core::ProcessSpec spec;
    spec.program = c.program;
    spec.working_dir = c.dir;
    auto proc = core::spawn(std::move(spec));
    ASSERT_FALSE(proc.has_value()) << c.what;
    EXPECT_TRUE(proc.error().starts_with("failed to start " + c.program + ": ")) << c.what << ": " << proc.error();
  }
}

// Windows looks for a bare name in this program's folder and the current
// folder first, where anyone could leave a program: process start takes
// full paths only, wherever the named file lies.
TEST(WindowsProcess, ABareNameIsRefusedWhereWindowsWouldFindIt) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // A copy of this program is planted in a fresh folder that becomes current. The names tried are
  // that copy's with and without ".exe", and this program's own file name.
  const std::wstring dir = std::wstring(temp) + L"quarvelin-planted-" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring planted = dir + L"\\planted-child.exe";
  ASSERT_TRUE(::CopyFileW(core::widen(self_path()).c_str(), planted.c_str(), FALSE));
  wchar_t previous[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.c_str()));

  const std::string own_name = std::filesystem::path(core::widen(self_path())).filename().string();
  for (const std::string& name : {std::string("planted-child.exe"), std::string("planted-child"), own_name}) {
    SCOPED_TRACE(name);
    auto spec = child("echo", {"ran"});
    spec.program = name;
    // Each bare name must be refused as a Start error with this exact message, wherever the file
    // lies.
    auto out = core::run_to_completion(spec, 30s);
    if (out.has_value()) {
      ADD_FAILURE() << "started: " << out->stdout_text;
      continue;
    }
    EXPECT_EQ(out.error().kind, core::RunError::Kind::Start);
    EXPECT_EQ(out.error().message, "failed to start " + name +
                                       ": not a full path; a program is started only by the full path the "
                                       "launcher found for it");
  }
  // By its full path the same file runs.
  auto spec = child("echo", {"ran"});
  // The same planted copy, given by its full path, runs and echoes its argument.
  spec.program = core::narrow(planted);
  auto out = core::run_to_completion(spec, 30s);
  ::SetCurrentDirectoryW(previous);
  ::DeleteFileW(planted.c_str());
  ::RemoveDirectoryW(dir.c_str());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "[\"ran\"]\n");
}

TEST(WindowsProcess, KillEndsTheChildAndATimeOutKillsIt) {
  auto spec = child("sleep");
  spec.stdout_mode = core::OutputMode::Lines;
  // Set by the child's "sleeping" line, so the kill is known to hit a running child; the loop
  // waits up to 500 × 10 ms = 5 s.
  std::atomic<bool> slept{false};
  spec.on_line = [&](core::OutputStream, std::string) { slept = true; };
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc.has_value()) << proc.error();
  for (int i = 0; i < 500 && !slept; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(proc->try_wait().has_value());
  EXPECT_TRUE(proc->kill());
  auto status = proc->wait_for(10s);
  ASSERT_TRUE(status.has_value());
  // The killed child reports exit code 1, not a signal.
  EXPECT_EQ(status->code, 1);
  EXPECT_FALSE(proc->kill());  // nothing left to end

  const auto start = std::chrono::steady_clock::now();
  // The sleeping child never ends, so the 500 ms limit must kill it and report TimedOut well
  // within 10 s.
  auto timed_out = core::run_to_completion(child("sleep"), 500ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, core::RunError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A child that starts a grandchild and says "grandchild <pid>".
struct WithGrandchild {
  std::mutex mu;  // before proc: its readers may use these until it is gone
  // The pid from the child's "grandchild <pid>" line; substr(11) skips the 11 characters of
  // "grandchild ".
  std::optional<DWORD> said;
  std::optional<core::Process> proc;
  HANDLE grandchild = nullptr;  // opened for waiting and terminating

  // Spawns the child, then polls up to 1000 × 10 ms for the pid line and opens the grandchild for
  // waiting and terminating. On failure proc or grandchild stays empty, which each test asserts.
  explicit WithGrandchild(core::ProcessSpec spec) {
    spec.stdout_mode = core::OutputMode::Lines;
    spec.on_line = [this](core::OutputStream, std::string line) {
      std::lock_guard lock(mu);
      if (line.starts_with("grandchild ")) said = static_cast<DWORD>(std::stoul(line.substr(11)));
    };
    auto started = core::spawn(std::move(spec));
    if (!started) return;
    proc.emplace(std::move(*started));
    for (int i = 0; i < 1000; ++i) {
      std::lock_guard lock(mu);
      if (said) {
        grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, *said);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Copying is deleted because on_line captures this; a copy would leave the callback writing to
  // the original object.
  WithGrandchild(const WithGrandchild&) = delete;
  ~WithGrandchild() {
    if (grandchild) ::CloseHandle(grandchild);
  }
};

TEST(WindowsProcess, GroupKillReachesGrandchildren) {
  auto spec = child("spawner");
  spec.new_process_group = true;
  WithGrandchild run(std::move(spec));
  ASSERT_TRUE(run.proc && run.grandchild);
  auto& proc = run.proc;
  HANDLE g = run.grandchild;
  EXPECT_TRUE(proc->kill());
  // A group kill must end the grandchild within 10 s.
  EXPECT_EQ(::WaitForSingleObject(g, 10'000), WAIT_OBJECT_0);
  // The grandchild held the pipe: the readers end only because it is gone too.
  EXPECT_TRUE(proc->wait_output(10s));
}

// However the parent ends, even killed from outside, a child it may not
// outlive ends with it.
TEST(WindowsProcess, KillOnDropChildDiesWithAKilledParent) {
  WithGrandchild run(child("keeper"));
  ASSERT_TRUE(run.proc && run.grandchild);
  // The keeper is killed from outside, so none of its own cleanup runs; the grandchild must still
  // end with it.
  EXPECT_TRUE(core::kill_pid(run.proc->pid()));
  const bool ended = ::WaitForSingleObject(run.grandchild, 10'000) == WAIT_OBJECT_0;
  EXPECT_TRUE(ended) << "the bound child outlived its killed parent";
  // A survivor is ended here, so it does not outlive the test.
  if (!ended) ::TerminateProcess(run.grandchild, 1);
}

TEST(WindowsProcess, StopReadingEndsTheReaders) {
  auto spec = child("sleep");
  spec.stdout_mode = core::OutputMode::Capture;
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc.has_value()) << proc.error();
  // The sleeping child keeps stdout open, so the readers cannot finish until stop_reading ends
  // them.
  EXPECT_FALSE(proc->wait_output(200ms));
  proc->stop_reading();
  EXPECT_TRUE(proc->wait_output(10s));
  // Stopping the readers leaves the child running, so it is killed and then reaped with wait_for.
  proc->kill();
  EXPECT_TRUE(proc->wait_for(10s).has_value());
}

}  // namespace
