// The credential store on Windows: Credential Manager. An entry is one
// generic credential whose target name is "<service>/<user>"; its user name
// is the user, its blob the secret's UTF-8 bytes, kept on this computer only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"

namespace platform::win {

// The largest secret Credential Manager takes (five 512-byte pages). Wine
// accepts more, Windows does not: the store checks it itself.
inline constexpr std::size_t kMaxCredentialSecret = 2560;

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<void, std::string> check_address(const CredentialAddress& address) override;
  std::expected<std::optional<std::string>, std::string> read(const CredentialAddress& address) override;
  std::expected<void, std::string> write(const CredentialAddress& address, std::string_view secret) override;
  std::expected<bool, std::string> remove(const CredentialAddress& address) override;

  // The users that have an entry under `service`, in the store's order.
  std::expected<std::vector<std::string>, std::string> users(const std::string& service);
};

// The target name of an entry.
std::string credential_target(const CredentialAddress& address);

}  // namespace platform::win
