// Finding the WebView2 Runtime without WebView2Loader.dll: a stand-in
// EmbeddedBrowserWebView.dll (tools/webview2-standin) registered the way the
// runtime's installer registers itself. The runtime's own window cannot run
// here; everything up to its entry point does.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/wide_text.hpp"
#include "platform/windows/webview2_handler.hpp"
#include "platform/windows/tray.hpp"
#include "platform/windows/webview2_runtime.hpp"
#include "platform/windows/webview2_shell.hpp"
#include "time_scale.hpp"
#include "webview2_keys_win32.hpp"

namespace {
namespace fs = std::filesystem;
using namespace platform::win;
using namespace webview2_test;

const std::string kNotInstalled =
    "the WebView2 Runtime is not installed; install it from https://developer.microsoft.com/microsoft-edge/webview2/ "
    "and start the launcher again";

// What the stand-in's call of the completion handler gave.
struct Completion {
  std::optional<HRESULT> result;
};

HRESULT start(const WebView2Entry& entry, const fs::path& data, Completion& got) {
  auto* done = make_handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                            wv2::ICoreWebView2Environment*>([&got](HRESULT hr, wv2::ICoreWebView2Environment*) {
    got.result = hr;
    return S_OK;
  });
  HRESULT hr = entry.create(data.c_str(), done);
  done->Release();
  return hr;
}

TEST(WebView2Runtime, VersionsCompareAsFourNumbers) {
  struct Case {
    const char* text;
    std::optional<RuntimeVersion> v;
  };
  const Case cases[] = {
      {"120.0.2210.91", RuntimeVersion{{120, 0, 2210, 91}}},
      {"86.0.616.0", RuntimeVersion{{86, 0, 616, 0}}},
      {"0.0.0.0", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.x", std::nullopt},
      {"1..3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"99999999999.0.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runtime_version(c.text), c.v) << c.text;
  // Number by number, not text: 100 is newer than 86, and 616 than 95.
  EXPECT_LT(*parse_runtime_version("86.0.616.0"), *parse_runtime_version("100.0.0.0"));
  EXPECT_LT(*parse_runtime_version("86.0.95.0"), kOldestRuntime);
  EXPECT_LT(kOldestRuntime, *parse_runtime_version("86.0.616.1"));
}

TEST_F(RuntimeKeys, NothingInstalledSaysExactlyThat) {
  for (const wchar_t* pv : {L"", L"0.0.0.0"}) {
    if (*pv) install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, pv, std::nullopt);
    auto found = find_webview2(search());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, RuntimeError::Kind::NotInstalled);
    EXPECT_EQ(found.error().text, kNotInstalled);
  }
  // The 64-bit view is not where the installer writes: nothing is found there.
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"120.0.2210.91", runtime_folder(dir_ / "rt64"));
  auto found = find_webview2(search());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, RuntimeError::Kind::NotInstalled);
}

TEST_F(RuntimeKeys, InstalledPerMachineStartsTheRuntimeItself) {
  fs::path folder = runtime_folder(dir_ / "Application" / "120.0.2210.91");
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", folder);
  auto found = find_webview2(search());
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->dll, folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  EXPECT_FALSE(found->through_loader);
  EXPECT_EQ(found->runtime_type, wv2::kRuntimeInstalled);
  EXPECT_EQ(found->version, (RuntimeVersion{{120, 0, 2210, 91}}));

  Completion got;
  EXPECT_EQ(start(*found, dir_ / "data ü", got), S_OK);
  EXPECT_EQ(got.result, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(standin_calls(), "runtime check=1 type=0 data=" + core::narrow((dir_ / "data ü").native()) +
                                 " handler-answered\n");
}

// Per user with nothing recorded in ClientState: the folder the installer
// uses under the user's local application data.
TEST_F(RuntimeKeys, InstalledPerUserInItsDefaultFolder) {
  PWSTR raw = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw)));
  fs::path base = fs::path(raw) / "Microsoft" / "EdgeWebView";
  ::CoTaskMemFree(raw);
  made(base);
  fs::path folder = runtime_folder(base / "Application" / "121.0.2277.83");
  install(HKEY_CURRENT_USER, 0, L"121.0.2277.83", std::nullopt);
  auto found = find_webview2(search());
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->dll, folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  EXPECT_EQ(found->version, (RuntimeVersion{{121, 0, 2277, 83}}));
}

TEST_F(RuntimeKeys, TheFolderOverridesComeBeforeTheInstalledRuntime) {
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", runtime_folder(dir_ / "installed"));
  auto s = search();
  s.browser_folder = runtime_folder(dir_ / "fixed");
  auto found = find_webview2(s);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->dll, dir_ / "fixed" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  EXPECT_EQ(found->runtime_type, wv2::kRuntimeFixedFolder);
  Completion got;
  EXPECT_EQ(start(*found, dir_ / "data", got), S_OK);
  EXPECT_TRUE(standin_calls().starts_with("runtime check=1 type=1 ")) << standin_calls();

  // The policy, for this program or for any: after the variable, before the installed runtime.
  s.browser_folder.reset();
  set_text(HKEY_CURRENT_USER, 0, kPolicy, L"quarvelin-launcher.exe", runtime_folder(dir_ / "by policy").native());
  found = find_webview2(s);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->dll, dir_ / "by policy" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  EXPECT_EQ(found->runtime_type, wv2::kRuntimeFixedFolder);
  s.browser_folder = dir_ / "fixed";
  EXPECT_EQ(find_webview2(s)->dll, dir_ / "fixed" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, kPolicy.c_str(), 0, 0);
  set_text(HKEY_CURRENT_USER, 0, kPolicy, L"other.exe", runtime_folder(dir_ / "for another").native());
  s.browser_folder.reset();
  EXPECT_EQ(find_webview2(s)->dll, dir_ / "installed" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  set_text(HKEY_CURRENT_USER, 0, kPolicy, L"*", runtime_folder(dir_ / "for all").native());
  EXPECT_EQ(find_webview2(s)->dll, dir_ / "for all" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");

  // A folder that holds no runtime is named, not taken for "not installed".
  s.browser_folder = dir_ / "empty";
  found = find_webview2(s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, RuntimeError::Kind::Unusable);
  EXPECT_NE(found.error().text.find("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names "), std::string::npos)
      << found.error().text;
}

TEST_F(RuntimeKeys, TheLoaderBesideTheProgramStaysTheFirstChoice) {
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", runtime_folder(dir_ / "installed"));
  auto s = search();
  fs::create_directories(s.program.parent_path());
  fs::copy_file(WEBVIEW2_STANDIN_DLL, s.program.parent_path() / "WebView2Loader.dll");
  auto found = find_webview2(s);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_TRUE(found->through_loader);
  Completion got;
  EXPECT_EQ(start(*found, dir_ / "data", got), S_OK);
  EXPECT_EQ(got.result, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(standin_calls().starts_with("loader browser=(none) ")) << standin_calls();
}

TEST_F(RuntimeKeys, OldOrBrokenRuntimesKeepTheirOwnCause) {
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"80.0.361.111", runtime_folder(dir_ / "old"));
  auto found = find_webview2(search());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, RuntimeError::Kind::TooOld);
  EXPECT_EQ(found.error().text,
            "the WebView2 Runtime installed here (per machine) is version 80.0.361.111, older than 86.0.616.0, the "
            "oldest this launcher works with; update it from https://developer.microsoft.com/microsoft-edge/webview2/ "
            "and start the launcher again");

  fs::path bare = runtime_folder(dir_ / "bare", WEBVIEW2_STANDIN_BARE_DLL);
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", bare);
  found = find_webview2(search());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, RuntimeError::Kind::Unusable);
  EXPECT_EQ(found.error().text, core::narrow((bare / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").native()) +
                                    " has no CreateWebViewEnvironmentWithOptionsInternal; the WebView2 window cannot "
                                    "start with it");

  // Registered, with the DLL gone (a half-removed install).
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", dir_ / "gone");
  found = find_webview2(search());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, RuntimeError::Kind::Unusable);

  // A usable runtime per user still wins over a broken one per machine.
  install(HKEY_CURRENT_USER, 0, L"120.0.2210.91", runtime_folder(dir_ / "user"));
  found = find_webview2(search());
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->dll, dir_ / "user" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
}

// The program itself, with no WebView2Loader.dll beside it: it reaches the
// registered runtime's entry point, and with none registered it stops with
// the "not installed" error and nothing else. The dialog it then shows waits
// for a click, so the test ends the program once the error is logged.
struct LauncherRun {
  std::string output;
  bool logged_error = false;
};

LauncherRun run_launcher(const fs::path& data_home) {
  core::ProcessSpec spec;
  spec.program = core::path_utf8(fs::absolute(core::utf8_path(LAUNCHER_EXE)));  // the build's path has no drive
  spec.env_remove = {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"};
  spec.working_dir = data_home;
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Lines;
  // The program alone, not in a job of its own: under Wine the desktop
  // process it may start would end with the job.
  spec.kill_on_drop = true;
  std::mutex mu;
  std::condition_variable cv;
  LauncherRun run;
  spec.on_line = [&](core::OutputStream, std::string line) {
    std::lock_guard lock(mu);
    run.output += line + "\n";
    if (line.find("fatal startup error: ") != std::string::npos) run.logged_error = true;
    cv.notify_all();
  };
  auto child = core::spawn(std::move(spec));
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return run;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, test_time::scaled(std::chrono::seconds(60)), [&] { return run.logged_error; });
  }
  child->kill();
  child->wait();
  std::lock_guard lock(mu);
  return run;
}

TEST_F(RuntimeKeys, TheProgramSaysNotInstalledOnlyWhenNothingIsRegistered) {
  auto run = run_launcher(dir_);
  ASSERT_TRUE(run.logged_error) << run.output;
  EXPECT_NE(run.output.find("fatal startup error: " + kNotInstalled + "\n"), std::string::npos) << run.output;
  EXPECT_EQ(standin_calls(), "");

  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", runtime_folder(dir_ / "Application" / "120.0.2210.91"));
  run = run_launcher(dir_);
  ASSERT_TRUE(run.logged_error) << run.output;
  EXPECT_TRUE(standin_calls().starts_with("runtime check=1 type=0 data=")) << standin_calls();
  EXPECT_NE(run.output.find("the WebView2 environment could not be created (0x80070032)"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("not installed"), std::string::npos) << run.output;
}

}  // namespace

namespace {

// The shell's hidden window of this process, which owns the tray icons.
HWND own_message_window() {
  HWND w = nullptr;
  while ((w = ::FindWindowExW(nullptr, w, L"QuarvelinMessages", nullptr))) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId()) return w;
  }
  return nullptr;
}

void pump_messages() {
  MSG m;
  while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

// Explorer restarting takes every icon away and then tells all top-level
// windows "TaskbarCreated": the shell puts its icon back on it.
TEST(WebView2Shell, TheTrayIconComesBackWhenExplorerRestarts) {
  const fs::path dir = fs::temp_directory_path() / ("quarvelin-tray-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir / "EBWebView" / "x64");
  fs::copy_file(WEBVIEW2_STANDIN_DLL, dir / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                fs::copy_options::overwrite_existing);
  ::SetEnvironmentVariableW(kBrowserFolderVariable, dir.c_str());
  {
    auto shell = WebView2Shell::create(platform::HostOptions{});
    ::SetEnvironmentVariableW(kBrowserFolderVariable, nullptr);
    ASSERT_TRUE(shell) << shell.error();
    platform::TraySpec spec;
    spec.id = "main";
    spec.icon = platform::RgbaImage{1, 1, {0, 0, 0, 255}};
    if (auto made = (*shell)->create_tray(spec); !made) GTEST_SKIP() << "no notification area here: " << made.error();
    HWND owner = own_message_window();
    ASSERT_NE(owner, nullptr);
    auto there = [&] {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = owner;
      nid.uID = 1;
      nid.uFlags = NIF_TIP;
      return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    };
    // A notification area that is still starting takes the icon when it
    // announces itself, with the same message.
    const auto until = std::chrono::steady_clock::now() + test_time::scaled(std::chrono::seconds(10));
    while (!there() && std::chrono::steady_clock::now() < until) {
      pump_messages();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!there()) GTEST_SKIP() << "no notification area came up here";
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof(gone);
    gone.hWnd = owner;
    gone.uID = 1;
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &gone));
    ASSERT_FALSE(there());

    ASSERT_TRUE(::PostMessageW(owner, taskbar_created_message(), 0, 0));
    pump_messages();
    EXPECT_TRUE(there());
  }
  fs::remove_all(dir);
}

}  // namespace
