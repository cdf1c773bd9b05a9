#include "core/ansi_paths.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <climits>
#include <vector>

#include <fmt/format.h>

#include "core/path_text.hpp"
#include "core/wide_text.hpp"
#include "core/windows_account.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// The round trip the C runtime makes for a child's argv: to the ANSI code
// page (no best-fit letters: "Ө" must not quietly become "O") and back.
bool fits_active_code_page(std::string_view utf8) {
  if (utf8.empty()) return true;
  if (utf8.size() > INT_MAX / 2) return false;
  const std::wstring wide = widen(utf8);
  if (wide.empty()) return false;
  // With "Use Unicode UTF-8 for worldwide language support" the ANSI code
  // page is UTF-8 itself (and takes no used-default flag).
  if (::GetACP() == CP_UTF8) return narrow(wide) == utf8;
  const int size = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0, nullptr,
                                      &used_default);
  if (n <= 0 || used_default) return false;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  used_default = FALSE;
  if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, bytes.data(), n, nullptr,
                            &used_default) != n ||
      used_default)
    return false;
  const int m = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0);
  if (m <= 0) return false;
  std::wstring back(static_cast<std::size_t>(m), L'\0');
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), n, back.data(), m) != m) return false;
  return back == wide;
}

std::optional<fs::path> short_path_name(const fs::path& path) {
  const std::wstring& wide = path.native();
  const DWORD need = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring buffer(need, L'\0');
  const DWORD got = ::GetShortPathNameW(wide.c_str(), buffer.data(), need);
  if (got == 0 || got >= need) return std::nullopt;
  buffer.resize(got);
  return fs::path(buffer);
}

std::optional<fs::path> program_data() {
  for (const char* name : {"ProgramData", "ALLUSERSPROFILE"}) {
    if (auto value = env_utf8(name); value && !value->empty()) return utf8_path(*value);
  }
  return std::nullopt;
}

// Wine's ntdll says so; its loader gives a program its long path back.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// --- this player's private folder below %ProgramData% ---
//
// Every local user may make folders in %ProgramData%, and whoever makes one
// owns it; our folder's name follows from the player's data folder, so
// another account could make it first. Each level is made with a protected
// DACL for this user, SYSTEM and Administrators only; one that exists must
// be owned by one of them and let nobody else change it.

bool trusted_sid(const std::wstring& sid, const std::wstring& user) {
  return sid == user || sid == L"S-1-5-18" /* SYSTEM */ || sid == L"S-1-5-32-544" /* Administrators */;
}

// Any right that lets its holder put, change, rename or delete something in
// the folder, or change who may.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                      FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// Whether the existing folder is this player's alone. Opened without
// following a link: a junction made by someone else could be pointed
// elsewhere after the check.
bool folder_is_private(const fs::path& folder, const std::wstring& user) {
  const HANDLE handle =
      ::CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain_folder = ::GetFileInformationByHandle(handle, &info) &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = plain_folder ? ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                                     nullptr, &dacl, nullptr, &descriptor)
                                 : ERROR_DIRECTORY;
  ::CloseHandle(handle);
  if (got != ERROR_SUCCESS) return false;
  bool ok = true;
  const auto owner_sid = sid_string(owner);
  // No DACL at all lets everyone do anything.
  if (!owner_sid || !trusted_sid(*owner_sid, user) || dacl == nullptr) ok = false;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        break;  // takes rights away only
      case ACCESS_ALLOWED_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChangeRights) == 0) break;
        const auto sid = sid_string(const_cast<DWORD*>(&allowed->SidStart));
        if (!sid || !trusted_sid(*sid, user)) ok = false;
        break;
      }
      default:
        ok = false;  // a kind we do not read: not ours
        break;
    }
  }
  ::LocalFree(descriptor);
  return ok;
}

std::string not_private_text(const fs::path& folder) {
  return fmt::format(
      "The launcher will not use {}: another Windows account owns this folder or can change what is in it, so it "
      "could slip its own programs into Minecraft. Sign in to Windows as an administrator, delete this folder, "
      "and press Play again.",
      path_utf8(folder));
}

std::expected<void, std::string> make_private_folder(const fs::path& root, const fs::path& folder) {
  const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(fmt::format("{} is not below {}", path_utf8(folder), path_utf8(root)));
  const auto user = current_user_sid();
  if (!user) return std::unexpected(fmt::format("Could not read who this Windows account is: {}", user.error()));
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return std::unexpected(
        fmt::format("Could not prepare a private folder: {}", windows_error_text(::GetLastError())));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};

  // The shared parent stays as the system makes it.
  std::error_code ignored;
  fs::create_directories(root.parent_path(), ignored);
  std::expected<void, std::string> result;
  fs::path level = root;
  for (auto it = relative.begin();; ++it) {
    // Making it first and checking only when it was there already leaves no
    // moment in which someone else's folder passes as a new one.
    if (!::CreateDirectoryW(level.c_str(), &attributes)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_ALREADY_EXISTS) {
        result = std::unexpected(fmt::format("Could not create {}: {}", path_utf8(level), windows_error_text(error)));
        break;
      }
      if (!folder_is_private(level, *user)) {
        result = std::unexpected(not_private_text(level));
        break;
      }
    }
    if (it == relative.end() || *it == ".") break;
    level /= *it;
  }
  ::LocalFree(descriptor);
  return result;
}

}  // namespace

const AnsiPathSystem& ansi_path_system() {
  static const AnsiPathSystem system{fits_active_code_page, short_path_name, std::to_string(::GetACP()),
                                     program_data(),        !under_wine(),   make_private_folder};
  return system;
}

}  // namespace core
