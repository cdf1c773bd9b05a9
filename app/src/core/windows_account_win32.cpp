/*
 * Reads the SID of the user this process runs as from its access token and renders SIDs as
 * strings. Each failed Win32 call becomes a message naming the call and the system's text for its
 * error code.
 */
#include "core/windows_account.hpp"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "core/wide_text.hpp"

namespace core {

namespace {

std::string failed(const char* what, DWORD code) { return fmt::format("{} failed: {}", what, windows_error_text(code)); }

}  // namespace

std::optional<std::wstring> sid_string(void* sid) {
  LPWSTR text = nullptr;
  // A null SID gives nullopt without calling Windows. The converted string is allocated by the
  // system, so it is copied into `out` before LocalFree releases it.
  if (sid == nullptr || !::ConvertSidToStringSidW(static_cast<PSID>(sid), &text)) return std::nullopt;
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

std::expected<std::wstring, std::string> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return std::unexpected(failed("OpenProcessToken", ::GetLastError()));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // Read before CloseHandle, which could replace the last error code.
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return std::unexpected(failed("GetTokenInformation", err));
  // The SID points into `buffer`, so the buffer must stay alive until the conversion is done.
  auto sid = sid_string(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  if (!sid) return std::unexpected(failed("ConvertSidToStringSidW", ::GetLastError()));
  return *sid;
}

}  // namespace core
