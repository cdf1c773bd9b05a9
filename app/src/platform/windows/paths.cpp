/*
 * Finds the user's folders through the shell's known-folder IDs, and reads this process's own
 * executable path and command line. known_folder is the shared step: it gives none when the shell
 * fails or returns an empty path, and it frees the shell's buffer in every case. The application
 * folders append app_id, taking its bytes as UTF-8.
 */
#include "platform/windows/paths.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <system_error>

#include "core/wide_text.hpp"

namespace platform::win {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && raw && *raw) out = fs::path(raw);
  // This runs on failure too; CoTaskMemFree accepts a null pointer.
  CoTaskMemFree(raw);
  return out;
}

}  // namespace

std::optional<fs::path> app_data_dir(const std::string& app_id) {
  auto base = known_folder(FOLDERID_RoamingAppData);
  if (!base) return std::nullopt;
  // Building a u8string makes the path read app_id as UTF-8 rather than in the ANSI code page.
  return *base / fs::path(std::u8string(app_id.begin(), app_id.end()));
}

std::vector<fs::path> log_base_dirs() {
  std::vector<fs::path> out;
  if (auto p = known_folder(FOLDERID_RoamingAppData)) out.push_back(*p);
  std::error_code ec;
  // The error_code form means a missing temporary folder just leaves it out of the list.
  auto tmp = fs::temp_directory_path(ec);
  if (!ec) out.push_back(tmp);
  return out;
}

std::optional<fs::path> runtime_dir(const std::string& app_id) {
  auto base = known_folder(FOLDERID_LocalAppData);
  if (!base) return std::nullopt;
  return *base / fs::path(std::u8string(app_id.begin(), app_id.end())) / "run";
}

std::optional<fs::path> downloads_dir() { return known_folder(FOLDERID_Downloads); }

std::vector<fs::path> own_folders() {
  std::vector<fs::path> out;
  for (REFKNOWNFOLDERID id : {FOLDERID_Profile, FOLDERID_Desktop, FOLDERID_Downloads, FOLDERID_Documents})
    if (auto p = known_folder(id)) out.push_back(*p);
  return out;
}

std::optional<fs::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A truncated name returns exactly the buffer size, so only a smaller count means the path
    // fitted.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    // The size doubles from MAX_PATH (260, 520, and so on) and gives up after the attempt at
    // 33,280 characters.
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> command_line_args() {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  // When the command line cannot be split, the result is an empty list.
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(core::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace platform::win
