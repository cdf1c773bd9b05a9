// The credential store on a freedesktop system: the Secret Service (GNOME
// Keyring, KWallet's bridge, KeePassXC) through libsecret. An entry is one
// item with the attributes "service" and "user" in the default collection.
#pragma once

#include <chrono>

#include "platform/credential_store.hpp"

namespace platform::gtk {

class SecretServiceStore final : public CredentialStore {
 public:
  // A locked keyring may ask the user to unlock it; a call that is still
  // waiting after `timeout` is cancelled and fails, and one whose entry
  // stays locked (prompt dismissed or impossible) fails too.
  explicit SecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds{20});

  std::expected<void, std::string> check_address(const CredentialAddress& address) override;
  std::expected<std::optional<std::string>, std::string> read(const CredentialAddress& address) override;
  std::expected<void, std::string> write(const CredentialAddress& address, std::string_view secret) override;
  std::expected<bool, std::string> remove(const CredentialAddress& address) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace platform::gtk
