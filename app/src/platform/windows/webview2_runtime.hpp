// Finding the WebView2 Runtime without the SDK's loader DLL. WebView2Loader.dll
// beside the program is used when it is there; otherwise the installed runtime
// is found the way the loader finds it and its EmbeddedBrowserWebView.dll is
// started directly:
//   1. the folder in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a fixed-version runtime),
//   2. the BrowserExecutableFolder policy (machine before user; value named
//      after the program's file name, or "*"),
//   3. the installed runtime per machine (HKLM, 32-bit view), then per user.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/webview2_api.hpp"

namespace platform::win {

// The stable channel's client id in EdgeUpdate's keys.
inline constexpr const wchar_t* kWebView2ClientId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const wchar_t* kBrowserFolderVariable = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr const char* kWebView2DownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// A runtime version: four numbers, compared left to right.
struct RuntimeVersion {
  std::array<std::uint32_t, 4> parts{};
  friend auto operator<=>(const RuntimeVersion&, const RuntimeVersion&) = default;
  std::string text() const;
};
// "a.b.c.d"; none for anything else, and for "0.0.0.0" (not installed).
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);
// The oldest runtime with every interface the window host calls.
inline constexpr RuntimeVersion kOldestRuntime{{86, 0, 616, 0}};

struct RuntimeError {
  enum class Kind {
    NotInstalled,  // no runtime anywhere the loader would look
    TooOld,        // found, older than kOldestRuntime
    Unusable,      // found, but its DLL is missing, does not load or lacks the entry point
  };
  Kind kind;
  std::string text;
};

// How the environment is started once found.
class WebView2Entry {
 public:
  WebView2Entry() = default;
  WebView2Entry(WebView2Entry&& other) noexcept;
  WebView2Entry& operator=(WebView2Entry&& other) noexcept;
  ~WebView2Entry();

  // Starts creating the environment; `done` is called as the runtime decides.
  HRESULT create(PCWSTR user_data_folder, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

  // Which runtime this is, for a start-up error: "WebView2 Runtime <version>
  // in <folder>" (or "chosen by <loader>"). The version the running
  // environment reports, when given, comes before the registry's.
  std::string describe(const std::optional<std::string>& reported_version = std::nullopt) const;

  // The DLL in use, and what it is.
  std::filesystem::path dll;
  bool through_loader = false;
  int runtime_type = wv2::kRuntimeInstalled;
  std::optional<RuntimeVersion> version;  // from the registry; none for a fixed folder

 private:
  friend std::expected<WebView2Entry, RuntimeError> open_webview2_dll(const std::filesystem::path&, bool, int);
  HMODULE module_ = nullptr;
  wv2::CreateEnvironmentFn loader_fn_ = nullptr;
  wv2::CreateEnvironmentInternalFn runtime_fn_ = nullptr;
};

struct WebView2Search {
  // The running program: its folder may hold the loader, its file name keys the policy.
  std::filesystem::path program;
  // The WEBVIEW2_BROWSER_EXECUTABLE_FOLDER value, when set.
  std::optional<std::filesystem::path> browser_folder;
};
// The search as the running process sees it.
WebView2Search current_webview2_search();

std::expected<WebView2Entry, RuntimeError> find_webview2(const WebView2Search& search);

// Loads one DLL and takes its entry point: the loader's when `through_loader`,
// the runtime's otherwise.
std::expected<WebView2Entry, RuntimeError> open_webview2_dll(const std::filesystem::path& dll, bool through_loader,
                                                              int runtime_type);

}  // namespace platform::win
