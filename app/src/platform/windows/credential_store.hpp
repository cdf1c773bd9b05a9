// The credential store on Windows: Credential Manager. An entry is one
// generic credential whose target name is "<service>/<user>"; its user name
// is the user, its blob the secret's UTF-8 bytes, kept on this computer only.
//
// A credential holds at most kMaxCredentialSecret bytes, and sign-in tokens
// can be larger. A larger secret is kept in parts, "<service>/<user>|part-
// <generation>-<n>", and the entry's own credential then holds a short record
// of them (a marker no text secret starts with, the generation, the count,
// the size and the SHA-256 of the whole). A write puts the new parts in place
// first and swaps the entry's credential last, in one call, so a write cut
// off midway leaves the earlier secret readable; parts of other generations
// are removed after the swap (or by the next write). A record whose parts are
// missing or do not add up reads as no entry.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"

namespace platform::win {

// The largest blob one credential takes (five 512-byte pages). Wine accepts
// more, Windows does not: the store keeps to it itself.
inline constexpr std::size_t kMaxCredentialSecret = 2560;
// Parts of one secret at most: a bound on what a read follows.
inline constexpr std::size_t kMaxCredentialParts = 256;

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<void, std::string> check_address(const CredentialAddress& address) override;
  std::expected<std::optional<std::string>, std::string> read(const CredentialAddress& address) override;
  std::expected<void, std::string> write(const CredentialAddress& address, std::string_view secret) override;
  std::expected<bool, std::string> remove(const CredentialAddress& address) override;

  // The users that have an entry under `service`, in the store's order.
  std::expected<std::vector<std::string>, std::string> users(const std::string& service);
};

// The target name of an entry, and of one part of a large secret.
std::string credential_target(const CredentialAddress& address);
std::string credential_part_target(const CredentialAddress& address, std::string_view generation, std::size_t index);

}  // namespace platform::win
