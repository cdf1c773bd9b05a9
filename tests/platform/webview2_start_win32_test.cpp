// The program's window against a stand-in runtime that fails or never
// answers, at the environment or at the view: instead of a blank window, the
// start-up error names the cause and the runtime, the log has it, and the
// process ends once the dialog is closed.
#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/wide_text.hpp"
#include "startup_dialog_win32.hpp"
#include "time_scale.hpp"
#include "webview2_keys_win32.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace webview2_test;
using namespace startup_dialog;

fs::path roaming_app_data() {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw))) out = raw;
  ::CoTaskMemFree(raw);
  return out;
}

TEST_F(RuntimeKeys, AViewThatNeverComesEndsInTheStartupError) {
  const fs::path folder = runtime_folder(dir_ / "Application" / "120.0.2210.91");
  install(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", folder);
  const std::string runtime = "WebView2 Runtime 120.0.2210.91 in " + core::narrow(folder.native());
  // The launcher's bound on the runtime's answers, shortened: whole seconds
  // long enough for the launcher's own setup under a slow Wine.
  const long bound_s = std::lround(std::ceil(2 * test_time::scale()));
  const std::string within = "within " + std::to_string(bound_s) + " s: the runtime did not answer; ";
  const fs::path log_path = roaming_app_data() / "Quarvelin Launcher" / "launcher.log";

  struct Case {
    std::string mode;
    std::string cause;
    bool asks_for_view;
  };
  const std::vector<Case> cases{
      {"environment-fails-at-once", "the WebView2 runtime could not be started (0x80070002); " + runtime, false},
      {"environment-never-answers", "the WebView2 environment was not created " + within + runtime, false},
      {"controller-fails-at-once", "the WebView2 view could not be started (0x8007139f); " + runtime, true},
      {"controller-fails", "the WebView2 view could not be created (0x80004004); " + runtime, true},
      {"controller-never-answers", "the WebView2 view was not created " + within + runtime, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(log_);
    core::ProcessSpec spec;
    spec.program = core::path_utf8(fs::absolute(core::utf8_path(LAUNCHER_EXE)));  // the build's path has no drive
    spec.env_remove = {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"};
    spec.env_set = {{"QUARVELIN_WEBVIEW2_STANDIN_MODE", c.mode},
                    {"QUARVELIN_WEBVIEW2_START_TIMEOUT_MS", std::to_string(bound_s * 1000)}};
    spec.working_dir = dir_;
    spec.stdout_mode = core::OutputMode::Lines;
    spec.stderr_mode = core::OutputMode::Lines;
    spec.kill_on_drop = true;  // alone, not in a job: see the runtime tests
    std::mutex mu;
    std::string output;
    spec.on_line = [&](core::OutputStream, std::string line) {
      std::lock_guard lock(mu);
      output += line + "\n";
    };
    auto child = core::spawn(std::move(spec));
    ASSERT_TRUE(child) << child.error();
    auto logged = [&] {
      std::lock_guard lock(mu);
      return output;
    };

    std::optional<Dialog> dialog;
    const auto until = std::chrono::steady_clock::now() + test_time::scaled(60s);
    while (!(dialog = dialog_of(static_cast<DWORD>(child->pid()))) && !child->try_wait() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(dialog) << logged();

    EXPECT_EQ(dialog->caption, "Quarvelin Launcher - startup error");
    EXPECT_EQ(dialog->text, "Quarvelin Launcher could not start.\n\n" + c.cause + "\n\nA log was saved to:\n" +
                                core::narrow(log_path.native()) +
                                "\n\nPlease send a screenshot of this message and that file to support.");
    EXPECT_NE(logged().find("ERROR fatal startup error: " + c.cause + "\n"), std::string::npos) << logged();
    // The blank window went before the dialog came.
    for (HWND w : visible_windows_of(static_cast<DWORD>(child->pid())))
      EXPECT_NE(class_of(w), "QuarvelinMainWindow");
    const std::string calls = standin_calls();
    EXPECT_EQ(calls.find("controller window=yes mode=" + c.mode + "\n") != std::string::npos, c.asks_for_view)
        << calls;
    EXPECT_FALSE(child->try_wait()) << "ended before the dialog was closed";

    ::PostMessageW(dialog->hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    auto ended = child->wait_for(test_time::scaled(10s));
    ASSERT_TRUE(ended) << "still running after the dialog was closed\n" << logged();
    EXPECT_EQ(ended->code, 1) << ended->describe();
  }
}

}  // namespace
