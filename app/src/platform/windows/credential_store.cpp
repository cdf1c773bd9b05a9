#include "platform/windows/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "core/wide_text.hpp"

namespace platform::win {
namespace {

// Credential Manager's own bounds on the two names.
constexpr std::size_t kMaxTarget = 32767;
constexpr std::size_t kMaxUser = 513;

std::string last_error_text(const char* what) {
  const DWORD code = ::GetLastError();
  return fmt::format("{} failed: {} ({})", what, core::windows_error_text(code), code);
}

struct CredentialFree {
  void operator()(void* p) const { ::CredFree(p); }
};

}  // namespace

std::string credential_target(const CredentialAddress& address) { return address.service + "/" + address.user; }

std::expected<void, std::string> CredentialManagerStore::check_address(const CredentialAddress& address) {
  if (address.service.empty() || address.user.empty()) return std::unexpected("empty service or user name");
  if (address.service.find('\0') != std::string::npos || address.user.find('\0') != std::string::npos)
    return std::unexpected("service or user name holds a NUL character");
  if (core::widen(credential_target(address)).size() > kMaxTarget)
    return std::unexpected("service and user name are too long for Credential Manager");
  if (core::widen(address.user).size() > kMaxUser)
    return std::unexpected("user name is too long for Credential Manager");
  return {};
}

std::expected<std::optional<std::string>, std::string> CredentialManagerStore::read(
    const CredentialAddress& address) {
  if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
  const std::wstring target = core::widen(credential_target(address));
  PCREDENTIALW raw = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    if (::GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>{};
    return std::unexpected(last_error_text("CredReadW"));
  }
  std::unique_ptr<CREDENTIALW, CredentialFree> cred(raw);
  const auto* bytes = reinterpret_cast<const char*>(cred->CredentialBlob);
  return std::optional<std::string>{std::string(bytes, bytes ? cred->CredentialBlobSize : 0)};
}

std::expected<void, std::string> CredentialManagerStore::write(const CredentialAddress& address,
                                                               std::string_view secret) {
  if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
  if (secret.size() > kMaxCredentialSecret)
    return std::unexpected(fmt::format("the secret is {} bytes; Credential Manager holds at most {}", secret.size(),
                                       kMaxCredentialSecret));
  std::wstring target = core::widen(credential_target(address));
  std::wstring user = core::widen(address.user);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // Sign-in tokens belong to this computer; they do not roam with the profile.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&cred, 0)) return std::unexpected(last_error_text("CredWriteW"));
  return {};
}

std::expected<bool, std::string> CredentialManagerStore::remove(const CredentialAddress& address) {
  if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
  const std::wstring target = core::widen(credential_target(address));
  if (::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
  if (::GetLastError() == ERROR_NOT_FOUND) return false;
  return std::unexpected(last_error_text("CredDeleteW"));
}

std::expected<std::vector<std::string>, std::string> CredentialManagerStore::users(const std::string& service) {
  if (service.empty() || service.find_first_of(std::string_view("*\0", 2)) != std::string::npos)
    return std::unexpected("empty service name, or one holding '*' or NUL");
  const std::wstring filter = core::widen(service + "/*");
  DWORD count = 0;
  PCREDENTIALW* list = nullptr;
  if (!::CredEnumerateW(filter.c_str(), 0, &count, &list)) {
    if (::GetLastError() == ERROR_NOT_FOUND) return std::vector<std::string>{};
    return std::unexpected(last_error_text("CredEnumerateW"));
  }
  std::unique_ptr<PCREDENTIALW, CredentialFree> owned(list);
  const std::string prefix = service + "/";
  std::vector<std::string> out;
  for (DWORD i = 0; i < count; ++i) {
    if (list[i]->Type != CRED_TYPE_GENERIC || list[i]->TargetName == nullptr) continue;
    std::string target = core::narrow(list[i]->TargetName);
    if (!target.starts_with(prefix) || list[i]->UserName == nullptr) continue;
    // The star also matches the entries of a service named "<service>/...";
    // ours carry exactly the rest of the target as their user name.
    std::string user = target.substr(prefix.size());
    if (!user.empty() && core::narrow(list[i]->UserName) == user) out.push_back(std::move(user));
  }
  return out;
}

}  // namespace platform::win
