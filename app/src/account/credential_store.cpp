/*
 * Keeps each provider's sign-in tokens in the OS credential store and removes the session file
 * older launchers left behind. Every operation first opens an entry from a CredentialContext and
 * the provider id, which checks the address, then reads, writes or removes it. Error texts carry
 * only the store's message and the step that failed, and a load failure also says whether the
 * stored value itself was corrupt.
 */
#include "account/credential_store.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"

namespace account {

namespace {

std::string open_error(std::string_view message) {
  return fmt::format("failed to open OS credential store: {}", message);
}

}  // namespace

CredentialContext credential_context(platform::CredentialStore* store, std::string identifier,
                                     std::optional<std::filesystem::path> app_data_dir) {
  CredentialContext context;
  context.store = store;
  context.identifier = std::move(identifier);
  context.app_data_dir = std::move(app_data_dir);
  return context;
}

std::expected<CredentialEntry, std::string> open_credential_entry(const CredentialContext& context,
                                                                  std::string_view provider_id) {
  // A context built without a store makes every token operation fail at this point with the same
  // message.
  if (!context.store) return std::unexpected(open_error("no credential store is available"));
  platform::CredentialAddress address{context.identifier, std::string(provider_id)};
  // The address is checked before any read, write or remove, so a store that rejects the address
  // fails as "failed to open" rather than in the later operation.
  if (auto ok = context.store->check_address(address); !ok) return std::unexpected(open_error(ok.error()));
  return CredentialEntry(*context.store, std::move(address));
}

std::expected<std::optional<StoredTokens>, LoadError> load_stored_tokens(const CredentialContext& context,
                                                                          std::string_view provider_id) {
  auto entry = open_credential_entry(context, provider_id);
  if (!entry) return std::unexpected(LoadError{entry.error(), false});
  auto secret = entry->store().read(entry->address());
  if (!secret) {
    return std::unexpected(LoadError{fmt::format("failed to read OS credential store: {}", secret.error()), false});
  }
  // A missing entry is not an error: the provider simply has no saved session.
  if (!*secret) return std::optional<StoredTokens>{};
  auto tokens = parse_stored_tokens(**secret);
  // Only here is corrupt set: the store answered, but its value did not parse as StoredTokens, so
  // deleting the entry is worthwhile.
  if (!tokens) return std::unexpected(LoadError{fmt::format("stored session is corrupt: {}", tokens.error()), true});
  return std::optional<StoredTokens>{std::move(*tokens)};
}

std::expected<void, std::string> store_tokens(const CredentialContext& context, std::string_view provider_id,
                                              const StoredTokens& tokens) {
  // Writing the record cannot fail: every value is a string or a number.
  std::string json = stored_tokens_to_json(tokens);
  // The JSON is built before the entry is opened, so nothing is touched in the store if the
  // context is unusable.
  auto entry = open_credential_entry(context, provider_id);
  if (!entry) return std::unexpected(entry.error());
  if (auto written = entry->store().write(entry->address(), json); !written) {
    return std::unexpected(fmt::format("failed to store session in OS credential store: {}", written.error()));
  }
  // The old file is deleted only after the new entry is written, so a failed write leaves it in
  // place.
  remove_legacy_session_file(context, provider_id);
  return {};
}

std::expected<void, std::string> clear_stored_tokens(const CredentialContext& context, std::string_view provider_id) {
  // Runs before the entry is opened, so the old file is removed even when the store itself is
  // unavailable.
  remove_legacy_session_file(context, provider_id);
  auto entry = open_credential_entry(context, provider_id);
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = entry->store().remove(entry->address()); !removed) {
    return std::unexpected(fmt::format("failed to clear OS credential store entry: {}", removed.error()));
  }
  return {};
}

std::string legacy_session_file_name(std::string_view provider_id) {
  std::string name = "session-";
  // The index advances inside the loop body, because a character outside ASCII may span several
  // bytes.
  for (std::size_t i = 0; i < provider_id.size();) {
    unsigned char c = static_cast<unsigned char>(provider_id[i]);
    // For example, "my.id" gives "session-my_id.enc".
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      name.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: skip the UTF-8 continuation bytes.
    name.push_back('_');
    // A lead byte and its continuation bytes give one "_". For example, "é1" (two bytes, then "1")
    // gives "session-_1.enc".
    ++i;
    while (i < provider_id.size() && (static_cast<unsigned char>(provider_id[i]) & 0xC0) == 0x80) ++i;
  }
  name += ".enc";
  return name;
}

void remove_legacy_session_file(const CredentialContext& context, std::string_view provider_id) {
  // Without a data folder there is nowhere to look, and nothing is attempted.
  if (!context.app_data_dir) return;
  core::remove_quietly(*context.app_data_dir / legacy_session_file_name(provider_id));
}

}  // namespace account
