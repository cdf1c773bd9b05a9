// The WebView2 Runtime's registry keys and folders as its installer makes
// them, for tests that register the stand-in runtime (tools/webview2-standin).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/webview2_runtime.hpp"

namespace webview2_test {
namespace fs = std::filesystem;
using namespace platform::win;

inline const std::wstring kClients = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kWebView2ClientId;
inline const std::wstring kState = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kWebView2ClientId;
inline const std::wstring kPolicy = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void set_text(HKEY root, REGSAM view, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(k);
}

inline bool has_key(HKEY root, REGSAM view, const std::wstring& key) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS) return false;
  ::RegCloseKey(k);
  return true;
}

// The runtime's keys belong to these tests while one runs: tests of this
// program may run at once, and all of them write the same keys.
class RuntimeKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = ::CreateMutexW(nullptr, FALSE, L"Local\\quarvelin-test-webview2-keys");
    ASSERT_NE(lock_, nullptr);
    ASSERT_NE(::WaitForSingleObject(lock_, INFINITE), WAIT_FAILED);
    for (auto [root, view] : places())
      if (has_key(root, view, kClients) || has_key(root, view, kPolicy))
        GTEST_SKIP() << "a WebView2 Runtime is registered here; these tests would overwrite its keys";
    dir_ = fs::temp_directory_path() / ("quarvelin-wv2-" + std::to_string(::GetCurrentProcessId()) + "-é");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "standin.log";
    ::SetEnvironmentVariableW(L"QUARVELIN_WEBVIEW2_STANDIN_LOG", log_.c_str());
    cleared_ = true;
  }
  void TearDown() override {
    if (cleared_) {
      for (auto [root, view] : places()) {
        ::RegDeleteKeyExW(root, kClients.c_str(), view, 0);
        ::RegDeleteKeyExW(root, kState.c_str(), view, 0);
        ::RegDeleteKeyExW(root, kPolicy.c_str(), view, 0);
      }
      for (const auto& d : made_) fs::remove_all(d);
      ::SetEnvironmentVariableW(L"QUARVELIN_WEBVIEW2_STANDIN_LOG", nullptr);
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    if (lock_) {
      ::ReleaseMutex(lock_);
      ::CloseHandle(lock_);
    }
  }
  static std::vector<std::pair<HKEY, REGSAM>> places() {
    return {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_CURRENT_USER, 0}};
  }

  // A runtime folder holding `dll` where the runtime keeps it.
  fs::path runtime_folder(const fs::path& folder, const char* dll = WEBVIEW2_STANDIN_DLL) {
    fs::create_directories(folder / "EBWebView" / "x64");
    fs::copy_file(dll, folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  fs::copy_options::overwrite_existing);
    return folder;
  }
  // Registers the runtime as its installer does; `folder` is recorded in
  // ClientState when given.
  void install(HKEY root, REGSAM view, const std::wstring& pv, std::optional<fs::path> folder) {
    set_text(root, view, kClients, L"pv", pv);
    if (folder) set_text(root, view, kState, L"EBWebView", folder->native());
  }
  // Also removed after the test: folders outside dir_.
  void made(const fs::path& p) { made_.push_back(p); }

  WebView2Search search() const { return {dir_ / "program" / "quarvelin-launcher.exe", std::nullopt}; }
  std::string standin_calls() const { return slurp(log_); }

  HANDLE lock_ = nullptr;
  bool cleared_ = false;
  fs::path dir_, log_;
  std::vector<fs::path> made_;
};

}  // namespace webview2_test
