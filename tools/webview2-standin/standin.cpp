// A stand-in for the WebView2 Runtime's EmbeddedBrowserWebView.dll (and, under
// the name WebView2Loader.dll, for the loader): records its calls and answers
// as QUARVELIN_WEBVIEW2_STANDIN_MODE says:
//   (unset)                     the completion handler hears "not supported"
//   environment-fails-at-once   the entry point itself fails
//   environment-never-answers   the completion handler is kept and never called
//   controller-fails-at-once    an environment whose CreateCoreWebView2Controller fails
//   controller-fails            ... whose controller handler hears a failure, later
//   controller-never-answers    ... which keeps the controller handler and never calls it
#include <windows.h>

#include <string>

#include "platform/windows/webview2_api.hpp"

namespace {
namespace wv2 = platform::win::wv2;

constexpr HRESULT kNoEnvironment = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
constexpr HRESULT kEnvironmentRefused = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kControllerRefused = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
constexpr HRESULT kControllerFailed = E_ABORT;

std::string utf8(PCWSTR text) {
  if (!text) return "(none)";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[MAX_PATH * 4];
  DWORD n = ::GetEnvironmentVariableW(name, value, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return {};
  return std::wstring(value, n);
}

std::wstring mode() { return variable(L"QUARVELIN_WEBVIEW2_STANDIN_MODE"); }

void record(const std::string& line) {
  std::wstring path = variable(L"QUARVELIN_WEBVIEW2_STANDIN_LOG");
  if (path.empty()) return;
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(h);
}

// A runtime's version is the name of its folder, <version>\EBWebView\x64\ holding
// this DLL; none when the DLL lies elsewhere (as the loader).
std::wstring own_version() {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_version), &self))
    return {};
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(self, buf, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return {};
  std::wstring path(buf, n);
  std::wstring parts[4];
  for (auto& part : parts) {
    auto cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return {};
    part = path.substr(cut + 1);
    path.resize(cut);
  }
  if (::lstrcmpiW(parts[1].c_str(), L"x64") != 0 || ::lstrcmpiW(parts[2].c_str(), L"EBWebView") != 0) return {};
  return parts[3];
}

// Handlers the runtime holds on to and never calls: kept for good, as a
// runtime that hangs would keep them.
template <class H>
void keep(H* handler) {
  handler->AddRef();
}

// A controller handler called back later, from the caller's own message
// loop, as the runtime calls it.
wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* g_later = nullptr;

void CALLBACK call_back_later(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  auto* done = g_later;
  g_later = nullptr;
  if (!done) return;
  record("controller answered failure");
  done->Invoke(kControllerFailed, nullptr);
  done->Release();
}

class Environment final : public wv2::ICoreWebView2Environment {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!::IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = ::InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    std::wstring how = mode();
    record("controller window=" + std::string(::IsWindow(parent) ? "yes" : "no") + " mode=" + utf8(how.c_str()));
    if (!done) return E_POINTER;
    if (how == L"controller-fails-at-once") return kControllerRefused;
    if (how == L"controller-fails") {
      done->AddRef();
      g_later = done;
      if (!::SetTimer(nullptr, 0, 50, call_back_later)) return HRESULT_FROM_WIN32(::GetLastError());
      return S_OK;
    }
    keep(done);  // controller-never-answers
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    std::wstring v = own_version();
    if (v.empty()) return E_FAIL;
    auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((v.size() + 1) * sizeof(wchar_t)));
    if (!copy) return E_OUTOFMEMORY;
    ::lstrcpyW(copy, v.c_str());
    *out = copy;
    return S_OK;
  }

 private:
  LONG refs_ = 1;
};

// Asks the handler for its own interface first, as a caller across
// apartments would, and reports what it answered.
HRESULT complete(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done, const std::string& how) {
  if (!done) return E_POINTER;
  void* own = nullptr;
  HRESULT asked = done->QueryInterface(wv2::kIidEnvironmentCompletedHandler, &own);
  if (SUCCEEDED(asked) && own) static_cast<IUnknown*>(own)->Release();
  record(how + (SUCCEEDED(asked) ? " handler-answered" : " handler-refused"));
  std::wstring m = mode();
  if (m == L"environment-fails-at-once") return kEnvironmentRefused;
  if (m == L"environment-never-answers") {
    keep(done);
    return S_OK;
  }
  if (m.starts_with(L"controller-")) {
    auto* env = new Environment;
    done->Invoke(S_OK, env);
    env->Release();
    return S_OK;
  }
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
