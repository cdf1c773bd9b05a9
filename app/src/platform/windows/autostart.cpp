/*
 * Adds, removes and checks a login-autostart value under the current user's Run key. enable opens
 * or creates the key and writes the quoted executable path as a string value named by value_name_.
 * disable deletes that value, and counts a value that is already gone as done. is_enabled reads
 * the value back and compares it with the same quoted command that enable writes. All three refuse
 * an empty value name, and registry failures come back as text built by reg_error.
 */
#include "platform/windows/autostart.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "core/wide_text.hpp"

namespace platform::win {
namespace fs = std::filesystem;
namespace {

std::string reg_error(const char* what, LSTATUS status) {
  return fmt::format("{} failed: {}", what, core::windows_error_text(static_cast<unsigned long>(status)));
}

// The value's text; none when it is missing or not a string.
std::optional<std::wstring> read_value(const std::wstring& name) {
  // The first call passes no buffer, so it only reports the value's size in bytes, terminator
  // included.
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // One spare character on top of the reported size: 40 bytes become a buffer of 21 characters.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  // On the second call, size is the buffer's capacity in bytes; on return, it is the byte count
  // actually copied.
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The copied count includes the terminating NUL, so the trailing NULs are stripped after the
  // resize.
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

}  // namespace

std::wstring run_command_for(const fs::path& executable) {
  // A Windows path cannot hold a double quote, so quoting the whole path is
  // enough; the program's own arguments parser reads it back as one.
  return L"\"" + executable.native() + L"\"";
}

RunKeyAutostart::RunKeyAutostart(std::string value_name, fs::path executable)
    : value_name_(std::move(value_name)), executable_(std::move(executable)) {}

std::expected<void, std::string> RunKeyAutostart::enable() {
  if (value_name_.empty()) return std::unexpected("no name for the autostart entry");
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(reg_error("opening the Run key", status));
  const std::wstring command = run_command_for(executable_);
  // The byte length counts the terminating NUL that REG_SZ data carries: a 30-character command is
  // written as 62 bytes.
  status = ::RegSetValueExW(key, core::widen(value_name_).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::unexpected(reg_error("writing the autostart entry", status));
  return {};
}

std::expected<void, std::string> RunKeyAutostart::disable() {
  if (value_name_.empty()) return std::unexpected("no name for the autostart entry");
  LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, core::widen(value_name_).c_str());
  // Nothing registered is what was asked for.
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
  return std::unexpected(reg_error("removing the autostart entry", status));
}

bool RunKeyAutostart::is_enabled() {
  if (value_name_.empty()) return false;
  auto value = read_value(core::widen(value_name_));
  // TRUE makes the ordinal comparison ignore case, so a path that differs only in letter case
  // still counts as enabled; -1 means the second string ends at its NUL.
  return value && ::CompareStringOrdinal(value->c_str(), static_cast<int>(value->size()),
                                         run_command_for(executable_).c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace platform::win
