// A stand-in for the WebView2 Runtime's EmbeddedBrowserWebView.dll (and, under
// the name WebView2Loader.dll, for the loader): records its call and answers
// the completion handler with "not supported".
#include <windows.h>

#include <string>

#include "platform/windows/webview2_api.hpp"

namespace {
namespace wv2 = platform::win::wv2;

constexpr HRESULT kNoEnvironment = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

std::string utf8(PCWSTR text) {
  if (!text) return "(none)";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void record(const std::string& line) {
  wchar_t path[MAX_PATH * 4];
  DWORD n = ::GetEnvironmentVariableW(L"QUARVELIN_WEBVIEW2_STANDIN_LOG", path, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return;
  HANDLE h = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(h);
}

// Asks the handler for its own interface first, as a caller across
// apartments would, and reports what it answered.
HRESULT complete(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done, const std::string& how) {
  if (!done) return E_POINTER;
  void* own = nullptr;
  HRESULT asked = done->QueryInterface(wv2::kIidEnvironmentCompletedHandler, &own);
  if (SUCCEEDED(asked) && own) static_cast<IUnknown*>(own)->Release();
  record(how + (SUCCEEDED(asked) ? " handler-answered" : " handler-refused"));
  done->Invoke(kNoEnvironment, nullptr);
  return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown*,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  return complete(done, "runtime check=" + std::to_string(check_running_instance ? 1 : 0) +
                            " type=" + std::to_string(runtime_type) + " data=" + utf8(user_data_folder));
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown*,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  return complete(done, "loader browser=" + utf8(browser_folder) + " data=" + utf8(user_data_folder));
}
