// The sign-in tokens of each provider kept in the OS credential store: one
// entry per provider under the application identifier, holding the
// StoredTokens JSON. Also the removal of the session file older launchers
// wrote (the file is never written).
//
// No token value appears in an error text from here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/session_state.hpp"
#include "platform/credential_store.hpp"

namespace account {

// What the token operations need of the application: the store client, the
// identifier that names every entry, and the application data folder (none
// when it could not be resolved).
struct CredentialContext {
  platform::CredentialStore* store = nullptr;
  std::string identifier;
  std::optional<std::filesystem::path> app_data_dir;
};

// The context of the application's registered store (none: every operation
// fails with its own text), its identifier and its data folder.
CredentialContext credential_context(platform::CredentialStore* store, std::string identifier,
                                     std::optional<std::filesystem::path> app_data_dir);

// An entry addressed by (identifier, provider id).
class CredentialEntry {
 public:
  CredentialEntry(platform::CredentialStore& store, platform::CredentialAddress address)
      : store_(&store), address_(std::move(address)) {}
  platform::CredentialStore& store() const { return *store_; }
  const platform::CredentialAddress& address() const { return address_; }

 private:
  platform::CredentialStore* store_;
  platform::CredentialAddress address_;
};

// "failed to open OS credential store: <client's message>" on failure.
std::expected<CredentialEntry, std::string> open_credential_entry(const CredentialContext& context,
                                                                  std::string_view provider_id);

// A failed load says whether the entry itself is bad (it could be read but
// holds no valid tokens) or the store could not be asked; only a corrupt
// entry is worth deleting.
struct LoadError {
  std::string message;
  bool corrupt = false;
};

// The tokens, none when the provider has no entry, or the error.
std::expected<std::optional<StoredTokens>, LoadError> load_stored_tokens(const CredentialContext& context,
                                                                          std::string_view provider_id);

// Creates or replaces the provider's entry; then removes the old session file.
std::expected<void, std::string> store_tokens(const CredentialContext& context, std::string_view provider_id,
                                              const StoredTokens& tokens);

// Removes the old session file, then the entry; a missing entry is success.
std::expected<void, std::string> clear_stored_tokens(const CredentialContext& context, std::string_view provider_id);

// "session-<id>.enc" with every character but ASCII letters and digits
// replaced by one "_" (a character outside ASCII counts as one).
std::string legacy_session_file_name(std::string_view provider_id);

// Deletes the old session file in the application data folder; every failure is ignored.
void remove_legacy_session_file(const CredentialContext& context, std::string_view provider_id);

}  // namespace account
