// The player's own folder below %ProgramData% (the system's private_folder),
// with the real security calls. Wine keeps no security descriptor of its own
// for a file: it makes one up from the Unix mode (owner: always the caller;
// Everyone: the "other" bits), so here it shows a DACL that lets Everyone
// write, but neither another owner, nor the Users group, nor the protected
// flag; those parts are checked only on Windows.
#include "core/ansi_paths.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"
#include "core/windows_account.hpp"

namespace {

namespace fs = std::filesystem;

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring sid_text(PSID sid) { return core::sid_string(sid).value_or(L"?"); }

std::wstring current_user() { return core::current_user_sid().value_or(L"?"); }

struct Access {
  std::wstring owner;
  std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed;
  bool is_protected = false;
};

std::optional<Access> read_access(const fs::path& folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  Access access;
  access.owner = sid_text(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(dacl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    access.allowed.emplace_back(sid_text(&allowed->SidStart), allowed->Mask);
  }
  ::LocalFree(descriptor);
  return access;
}

// Whether anyone but this user, SYSTEM and Administrators may change it.
bool others_may_change(const Access& access, const std::wstring& user) {
  for (const auto& [sid, mask] : access.allowed) {
    if (sid == user || sid == L"S-1-5-18" || sid == L"S-1-5-32-544") continue;
    if (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                GENERIC_WRITE | GENERIC_ALL))
      return true;
  }
  return false;
}

// Gives the folder a DACL from SDDL, as another account could have.
DWORD set_dacl(const fs::path& folder, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
    return ::GetLastError();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD result =
      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                              nullptr);
  ::LocalFree(descriptor);
  return result;
}

std::string refusal_start(const fs::path& folder) {
  return "The launcher will not use " + core::path_utf8(folder) + ": another Windows account owns this folder";
}

TEST(AnsiPrivateFolder, EachNewLevelIsMadeForThisUserAlone) {
  ScratchDir dir;
  const fs::path root = dir.path() / "ProgramData" / "quarvelin" / "0123456789abcdef";
  const fs::path java = root / "runtime" / "java" / "21";
  const auto& hook = core::ansi_path_system().private_folder;
  ASSERT_TRUE(hook);
  auto made = hook(root, java);
  ASSERT_TRUE(made) << made.error();
  const std::wstring user = current_user();
  for (const fs::path& level : {root, root / "runtime", root / "runtime" / "java", java}) {
    SCOPED_TRACE(core::path_utf8(level));
    ASSERT_TRUE(fs::is_directory(level));
    const auto access = read_access(level);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->owner, user);
    // Nobody else may even look: the entries are the user's, SYSTEM's and
    // Administrators' only.
    bool user_has_all = false;
    for (const auto& [sid, mask] : access->allowed) {
      EXPECT_TRUE(sid == user || sid == L"S-1-5-18" || sid == L"S-1-5-32-544") << core::path_utf8(fs::path(sid));
      user_has_all |= sid == user && (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    }
    EXPECT_TRUE(user_has_all);
    // Wine does not keep the protected flag (nor the Administrators entry).
    if (!under_wine()) {
      EXPECT_TRUE(access->is_protected);
    }
  }
}

// A folder made earlier is used again, with what it holds.
TEST(AnsiPrivateFolder, OurFolderIsUsedAgain) {
  ScratchDir dir;
  const fs::path root = dir.path() / "ProgramData" / "quarvelin" / "0123456789abcdef";
  const fs::path java = root / "runtime" / "java" / "21";
  const auto& hook = core::ansi_path_system().private_folder;
  ASSERT_TRUE(hook(root, java));
  { std::ofstream(java / "home.txt") << "jdk"; }
  auto again = hook(root, java);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::exists(java / "home.txt"));
  // A second major version below the same folder.
  auto other = hook(root, root / "runtime" / "java" / "17");
  ASSERT_TRUE(other) << other.error();
}

// A level that everyone may change (another account made it, or opened it
// up) is refused with the player's text naming it, and nothing is made in it.
TEST(AnsiPrivateFolder, AFolderOthersMayChangeIsRefused) {
  struct Case {
    std::string name;
    std::string open_level;  // below the scratch folder
  } cases[] = {
      {"our folder itself", "ProgramData/quarvelin/0123456789abcdef"},
      {"a folder below it", "ProgramData/quarvelin/0123456789abcdef/runtime"},
  };
  const auto& hook = core::ansi_path_system().private_folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path root = dir.path() / "ProgramData" / "quarvelin" / "0123456789abcdef";
    const fs::path java = root / "runtime" / "java" / "21";
    const fs::path open = (dir.path() / core::utf8_path(c.open_level)).lexically_normal();
    if (open != root) {
      ASSERT_TRUE(hook(root, root));
    }
    fs::create_directories(open);
    ASSERT_EQ(set_dacl(open, L"D:P(A;OICI;FA;;;WD)"), ERROR_SUCCESS);
    const auto access = read_access(open);
    ASSERT_TRUE(access);
    ASSERT_TRUE(others_may_change(*access, current_user())) << "the system kept no DACL for Everyone";
    auto refused = hook(root, java);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(refusal_start(open))) << refused.error();
    EXPECT_TRUE(fs::is_empty(open));
    // Still refused on the next start.
    EXPECT_FALSE(hook(root, java));
  }
}

// Another account's folder, even one only it can change. Wine gives every
// file the caller as its owner and ignores a new one, so this shows only on
// Windows.
TEST(AnsiPrivateFolder, AFolderAnotherAccountOwnsIsRefused) {
  ScratchDir dir;
  const fs::path root = dir.path() / "ProgramData" / "quarvelin" / "0123456789abcdef";
  fs::create_directories(root);
  PSID users = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users));
  const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(root.c_str()), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
  ::LocalFree(users);
  const auto access = read_access(root);
  ASSERT_TRUE(access);
  if (set != ERROR_SUCCESS || access->owner != L"S-1-5-32-545")
    GTEST_SKIP() << "the system did not take another owner (Wine keeps the caller as every file's owner)";
  auto refused = core::ansi_path_system().private_folder(root, root / "runtime" / "java" / "21");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(refusal_start(root))) << refused.error();
  EXPECT_FALSE(fs::exists(root / "runtime"));
}

}  // namespace
