/*
 * Locates a WebView2 runtime and loads the DLL that creates its environment. find_webview2 tries a
 * loader DLL beside the program, then a fixed folder from the environment variable, then the
 * BrowserExecutableFolder policy values, and finally the per-machine and per-user installs
 * recorded by EdgeUpdate. Among the first three, the first candidate found decides the result even
 * when it fails to load. Both installs are tried before the first install's error is reported.
 * Every path ends in open_webview2_dll, which loads the module and stores one entry point in a
 * WebView2Entry; that entry owns the module handle, frees it when destroyed or overwritten, and
 * its create() calls whichever entry point was taken.
 */
#include "platform/windows/webview2_runtime.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/wide_text.hpp"
#include "platform/windows/paths.hpp"

namespace platform::win {
namespace fs = std::filesystem;

namespace {

// The export open_webview2_dll looks up: the first in a loader DLL, the second in a runtime's
// EmbeddedBrowserWebView.dll, whose call in create takes different leading arguments.
constexpr const char* kLoaderEntry = "CreateCoreWebView2EnvironmentWithOptions";
constexpr const char* kRuntimeEntry = "CreateWebViewEnvironmentWithOptionsInternal";

std::string shown(const fs::path& p) { return core::narrow(p.native()); }

// A string value, or none when the key or value is missing or not a string.
std::optional<std::wstring> registry_text(HKEY root, const std::wstring& key, const std::wstring& name, REGSAM view) {
  HKEY opened = nullptr;
  // view picks the registry view, e.g. KEY_WOW64_32KEY for the per-machine install; 0 keeps the
  // process's own view.
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> out;
  DWORD size = 0;
  // The first call passes no buffer and only learns the size in bytes, terminator included.
  if (::RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    // One spare wchar_t beyond the reported size; size is then reset to the whole buffer in bytes
    // so the second call may use all of it.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (::RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size) == ERROR_SUCCESS) {
      // The second call reports the bytes written, terminator included; trailing nulls are trimmed
      // so the length is the text's. E.g. "abc" comes back as 8 bytes, 4 wide chars, trimmed to 3.
      text.resize(size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      out = std::move(text);
    }
  }
  ::RegCloseKey(opened);
  return out;
}

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::optional<fs::path> out;
  // An empty path counts as none; raw is freed on the failure path too, CoTaskMemFree accepting
  // null.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw && *raw) out = fs::path(raw);
  ::CoTaskMemFree(raw);
  return out;
}

bool is_file(const fs::path& p) {
  // The error_code overload makes a missing or unreadable path give false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Where a runtime folder keeps the DLL for this program's architecture.
fs::path runtime_dll_in(const fs::path& folder) { return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"; }

RuntimeError unusable(std::string text) { return {RuntimeError::Kind::Unusable, std::move(text)}; }

// A fixed folder has no registry version, so the returned entry's version stays none; named_by
// says where the folder came from, for the error text.
std::expected<WebView2Entry, RuntimeError> open_fixed_folder(const fs::path& folder, const std::string& named_by) {
  fs::path dll = runtime_dll_in(folder);
  if (!is_file(dll))
    return std::unexpected(unusable(fmt::format("{} names {} for the WebView2 Runtime, but {} is not there", named_by,
                                                shown(folder), shown(dll))));
  return open_webview2_dll(dll, false, wv2::kRuntimeFixedFolder);
}

// One installed runtime as EdgeUpdate records it.
struct Install {
  // root and view pick the hive and registry view, scope is the wording used in messages, and
  // default_base is the folder tried when the installer recorded none.
  HKEY root;
  REGSAM view;
  const char* scope;
  std::optional<fs::path> default_base;  // ...\Microsoft\EdgeWebView\Application
};

// None when the known folder cannot be resolved, which leaves only a recorded folder to try.
std::optional<fs::path> install_base(REFKNOWNFOLDERID id) {
  auto base = known_folder(id);
  if (!base) return std::nullopt;
  return *base / "Microsoft" / "EdgeWebView" / "Application";
}

// None when no runtime is installed there.
std::optional<std::expected<WebView2Entry, RuntimeError>> try_install(const Install& at) {
  // pv under Clients holds the installed version; ClientState may record the runtime's folder in
  // its EBWebView value.
  const std::wstring clients = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kWebView2ClientId;
  const std::wstring state = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kWebView2ClientId;
  auto pv = registry_text(at.root, clients, L"pv", at.view);
  if (!pv) return std::nullopt;
  auto version = parse_runtime_version(core::narrow(*pv));
  if (!version) return std::nullopt;  // empty or 0.0.0.0: uninstalled
  // A too-old runtime is an error at once; its folders are not probed.
  if (*version < kOldestRuntime)
    return std::unexpected(RuntimeError{
        RuntimeError::Kind::TooOld,
        fmt::format("the WebView2 Runtime installed here ({}) is version {}, older than {}, the oldest this launcher "
                    "works with; update it from {} and start the launcher again",
                    at.scope, version->text(), kOldestRuntime.text(), kWebView2DownloadPage)});
  // The versioned folder: as the installer recorded it, else where it installs.
  std::vector<fs::path> folders;
  if (auto recorded = registry_text(at.root, state, L"EBWebView", at.view); recorded && !recorded->empty()) {
    folders.emplace_back(*recorded);
    folders.emplace_back(fs::path(*recorded) / *pv);
  }
  if (at.default_base) folders.push_back(*at.default_base / *pv);
  for (const auto& folder : folders) {
    fs::path dll = runtime_dll_in(folder);
    // The first folder holding the DLL decides: its load result is returned even when it fails,
    // and only a success is given the registry version.
    if (!is_file(dll)) continue;
    auto entry = open_webview2_dll(dll, false, wv2::kRuntimeInstalled);
    if (entry) entry->version = version;
    return entry;
  }
  // The message names only the last folder tried, or no folder when there were no candidates.
  return std::unexpected(unusable(fmt::format(
      "the WebView2 Runtime {} is registered ({}), but its EmbeddedBrowserWebView.dll was not found{}; repair it "
      "from {}",
      version->text(), at.scope, folders.empty() ? "" : " in " + shown(folders.back()), kWebView2DownloadPage)));
}

}  // namespace

std::string RuntimeVersion::text() const {
  return fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3]);
}

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  RuntimeVersion v;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v.parts[i]);
    // Also rejects a part too large for uint32, which from_chars reports as result_out_of_range.
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  if (!text.empty() || v == RuntimeVersion{}) return std::nullopt;
  return v;
}

// Members start at their defaults, so the assignment's FreeLibrary sees a null module_ and frees
// nothing.
WebView2Entry::WebView2Entry(WebView2Entry&& other) noexcept { *this = std::move(other); }

WebView2Entry& WebView2Entry::operator=(WebView2Entry&& other) noexcept {
  // Without this guard a self-move would free the module and then keep its handle.
  if (this == &other) return *this;
  // Any module this entry held is freed before taking the other's; the exchanges leave the other
  // null, so its destructor frees nothing.
  if (module_) ::FreeLibrary(module_);
  dll = std::move(other.dll);
  through_loader = other.through_loader;
  runtime_type = other.runtime_type;
  version = other.version;
  module_ = std::exchange(other.module_, nullptr);
  loader_fn_ = std::exchange(other.loader_fn_, nullptr);
  runtime_fn_ = std::exchange(other.runtime_fn_, nullptr);
  return *this;
}

WebView2Entry::~WebView2Entry() {
  if (module_) ::FreeLibrary(module_);
}

HRESULT WebView2Entry::create(PCWSTR user_data_folder,
                              wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  // The loader picks the runtime itself, so it gets no browser folder; the runtime's own function
  // is told the runtime type. An entry holding neither pointer, default-built or moved from, gives
  // E_UNEXPECTED.
  if (loader_fn_) return loader_fn_(nullptr, user_data_folder, nullptr, done);
  if (runtime_fn_) return runtime_fn_(true, runtime_type, user_data_folder, nullptr, done);
  return E_UNEXPECTED;
}

std::string WebView2Entry::describe(const std::optional<std::string>& reported_version) const {
  // An empty reported version falls back to the registry's, then to "(version unknown)".
  std::string v = reported_version && !reported_version->empty() ? *reported_version
                  : version                                       ? version->text()
                                                                  : std::string("(version unknown)");
  // The loader picks the runtime itself; the runtime's DLL lies in
  // <folder>\EBWebView\x64.
  if (through_loader) return fmt::format("WebView2 Runtime {} chosen by {}", v, shown(dll));
  return fmt::format("WebView2 Runtime {} in {}", v, shown(dll.parent_path().parent_path().parent_path()));
}

std::expected<WebView2Entry, RuntimeError> open_webview2_dll(const fs::path& dll, bool through_loader,
                                                              int runtime_type) {
  // Its own folder first for what it loads in turn.
  HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    DWORD code = ::GetLastError();
    return std::unexpected(unusable(fmt::format("{} could not be loaded: {} ({}); the WebView2 window cannot start",
                                                shown(dll), core::windows_error_text(code), code)));
  }
  const char* entry_name = through_loader ? kLoaderEntry : kRuntimeEntry;
  FARPROC entry = ::GetProcAddress(module, entry_name);
  // The module is freed here because no entry owns it yet.
  if (!entry) {
    ::FreeLibrary(module);
    return std::unexpected(
        unusable(fmt::format("{} has no {}; the WebView2 window cannot start with it", shown(dll), entry_name)));
  }
  WebView2Entry out;
  out.dll = dll;
  out.through_loader = through_loader;
  out.runtime_type = runtime_type;
  // From here the handle belongs to out, and its destructor frees it.
  out.module_ = module;
  // Only one of the two pointers is ever set, which is how create chooses its call.
  if (through_loader)
    out.loader_fn_ = reinterpret_cast<wv2::CreateEnvironmentFn>(reinterpret_cast<void*>(entry));
  else
    out.runtime_fn_ = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(reinterpret_cast<void*>(entry));
  return out;
}

WebView2Search current_webview2_search() {
  WebView2Search search;
  if (auto program = executable_path()) search.program = *program;
  // Asked with no buffer, the call returns the size with the terminator; 0 or 1 means unset or
  // empty, which leaves browser_folder none.
  DWORD size = ::GetEnvironmentVariableW(kBrowserFolderVariable, nullptr, 0);
  if (size > 1) {
    std::wstring value(size, L'\0');
    size = ::GetEnvironmentVariableW(kBrowserFolderVariable, value.data(), size);
    // The second call returns the length without the terminator, so resize drops it.
    value.resize(size);
    search.browser_folder = fs::path(value);
  }
  return search;
}

std::expected<WebView2Entry, RuntimeError> find_webview2(const WebView2Search& search) {
  // The loader beside the program stays the first choice.
  if (!search.program.empty()) {
    fs::path loader = search.program.parent_path() / "WebView2Loader.dll";
    if (is_file(loader)) return open_webview2_dll(loader, true, wv2::kRuntimeInstalled);
  }
  // A set, non-empty variable is final: a DLL missing there is an error, not a reason to look
  // further.
  if (search.browser_folder && !search.browser_folder->empty())
    return open_fixed_folder(*search.browser_folder, core::narrow(kBrowserFolderVariable));

  const std::wstring policy = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
  const std::wstring program_name = search.program.filename().native();
  // Machine hive before user, and in each the value named after the program's file name before
  // "*"; an empty program name goes straight to "*".
  for (auto [root, scope] : {std::pair{HKEY_LOCAL_MACHINE, "machine"}, std::pair{HKEY_CURRENT_USER, "user"}})
    for (const std::wstring& name : {program_name, std::wstring(L"*")}) {
      if (name.empty()) continue;
      if (auto folder = registry_text(root, policy, name, 0); folder && !folder->empty())
        return open_fixed_folder(*folder, fmt::format("the {} policy BrowserExecutableFolder", scope));
    }

  // The per-machine install is read from the 32-bit view, the per-user one from the default view.
  const Install installs[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "per machine", install_base(FOLDERID_ProgramFilesX86)},
      {HKEY_CURRENT_USER, 0, "per user", install_base(FOLDERID_LocalAppData)},
  };
  // A broken or too-old install does not end the search: the other scope may still succeed, and
  // only when none does is the first error returned instead of NotInstalled.
  std::optional<RuntimeError> first_error;
  for (const auto& at : installs) {
    auto got = try_install(at);
    if (!got) continue;
    if (*got) return std::move(**got);
    if (!first_error) first_error = got->error();
  }
  if (first_error) return std::unexpected(*first_error);
  return std::unexpected(RuntimeError{
      RuntimeError::Kind::NotInstalled,
      fmt::format("the WebView2 Runtime is not installed; install it from {} and start the launcher again",
                  kWebView2DownloadPage)});
}

}  // namespace platform::win
