// The program with a configuration it cannot use: the player's mistake is a
// start-up error naming the file, with no window behind the dialog, exit
// code 1 once it is closed, and no crash left for the next start to report.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/wide_text.hpp"
#include "shell/host.hpp"
#include "shell/temp_dir.hpp"
#include "startup_dialog_win32.hpp"
#include "time_scale.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace startup_dialog;

TEST(ConfigurationError, IsAStartupErrorWithoutAWindowOrACrash) {
  // The program's own starts in this prefix (the WebView2 tests) hold the
  // single instance; a start of ours meanwhile would be handed over to them.
  HANDLE lock = ::CreateMutexW(nullptr, FALSE, L"Local\\quarvelin-test-webview2-keys");
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(::WaitForSingleObject(lock, INFINITE), WAIT_FAILED);
  struct Release {
    HANDLE h;
    ~Release() {
      ::ReleaseMutex(h);
      ::CloseHandle(h);
    }
  } release{lock};

  const auto data_dir = shell::host::app_data_dir("com.ovk.quarvelin-launcher");
  ASSERT_TRUE(data_dir);
  const fs::path pending = *data_dir / "pending-crash.txt";
  std::error_code ec;
  fs::remove(pending, ec);

  shelltest::TempDir tmp;
  const fs::path config = tmp.path() / core::utf8_path("Jöhn Smíth") / "config" / "launcher.config.json";
  fs::create_directories(config.parent_path());
  struct Case {
    std::string name;
    std::string contents;  // empty: no file at all
    std::string cause;
  };
  const std::string shown = core::path_utf8(config);
  const Case cases[] = {
      {"broken", "{\"branding\":{\"appName\":\"A\"},}",
       "failed to parse launcher config at " + shown + ": trailing comma at line 1 column 29"},
      {"missing", "", "failed to read launcher config at " + shown + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config, ec);
    if (!c.contents.empty()) std::ofstream(config, std::ios::binary) << c.contents;

    core::ProcessSpec spec;
    spec.program = core::path_utf8(fs::absolute(core::utf8_path(LAUNCHER_PATH)));  // the build's path has no drive
    spec.env_set = {{"LAUNCHER_CONFIG_PATH", shown}};
    spec.working_dir = tmp.path();
    spec.stdout_mode = core::OutputMode::Lines;
    spec.stderr_mode = core::OutputMode::Lines;
    spec.kill_on_drop = true;  // alone, not in a job: see the WebView2 tests
    std::mutex mu;
    std::string output;
    spec.on_line = [&](core::OutputStream, std::string line) {
      std::lock_guard guard(mu);
      output += line + "\n";
    };
    auto child = core::spawn(std::move(spec));
    ASSERT_TRUE(child) << child.error();
    auto logged = [&] {
      std::lock_guard guard(mu);
      return output;
    };

    const DWORD pid = static_cast<DWORD>(child->pid());
    std::optional<Dialog> dialog;
    const auto until = std::chrono::steady_clock::now() + test_time::scaled(60s);
    while (!(dialog = dialog_of(pid)) && !child->try_wait() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(dialog) << logged();

    EXPECT_EQ(dialog->caption, "Quarvelin Launcher - startup error");
    EXPECT_NE(dialog->text.find("\n\n" + c.cause + "\n\n"), std::string::npos) << dialog->text;
    EXPECT_NE(logged().find("ERROR fatal startup error: " + c.cause + "\n"), std::string::npos) << logged();
    // The dialog alone: the window was never made.
    EXPECT_EQ(visible_windows_of(pid), std::vector<HWND>{dialog->hwnd});
    EXPECT_FALSE(child->try_wait()) << "ended before the dialog was closed";

    ::PostMessageW(dialog->hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    auto ended = child->wait_for(test_time::scaled(10s));
    ASSERT_TRUE(ended) << "still running after the dialog was closed\n" << logged();
    EXPECT_EQ(ended->code, 1) << ended->describe();
    EXPECT_EQ(logged().find("panic"), std::string::npos) << logged();
    EXPECT_FALSE(fs::exists(pending));
  }
}

}  // namespace
