#include "platform/linux/secret_store_linux.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace platform::gtk {

namespace {

// Items match on the two attributes alone, so entries written by another
// client with the same attributes (secret-tool, for one) are found too.
const SecretSchema kSchema = {
    "com.ovk.quarvelin-launcher.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string error_text(GError* error) {
  if (!error) return "unknown Secret Service failure";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown Secret Service failure";
  g_error_free(error);
  return text;
}

constexpr std::string_view kLockedText = "the keyring holding the entry is locked";

struct ItemUnref {
  void operator()(SecretItem* item) const { g_object_unref(item); }
};
using ItemRef = std::unique_ptr<SecretItem, ItemUnref>;

struct FoundItems {
  std::vector<ItemRef> unlocked;
  bool locked = false;  // some matching item stayed locked
};

// Every item of the pair, after asking the service to unlock the locked
// ones. libsecret's password calls answer a locked keyring (or a dismissed
// unlock prompt) as "no entry"; here a locked item is seen as such.
std::expected<FoundItems, std::string> find_items(const CredentialAddress& address, GCancellable* cancel,
                                                  bool load_secrets) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &error);
  if (!service) return std::unexpected(error_text(error));
  GHashTable* attributes = secret_attributes_build(&kSchema, "service", address.service.c_str(), "user",
                                                   address.user.c_str(), nullptr);
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GList* items = secret_service_search_sync(service, &kSchema, attributes, static_cast<SecretSearchFlags>(flags),
                                            cancel, &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(error_text(error));
  }
  FoundItems found;
  for (GList* at = items; at; at = at->next) {
    ItemRef item(static_cast<SecretItem*>(at->data));
    if (secret_item_get_locked(item.get())) {
      found.locked = true;
    } else {
      found.unlocked.push_back(std::move(item));
    }
  }
  g_list_free(items);
  return found;
}

template <class T>
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::expected<T, std::string> value = std::unexpected(std::string());
};

// Runs one blocking libsecret call on a thread of its own so that a prompt
// nobody answers (a locked keyring on a headless machine) cannot hold the
// caller for ever: after the time-out the call is cancelled, and if it still
// does not return it is left to finish on its own.
template <class T>
std::expected<T, std::string> bounded(std::chrono::milliseconds timeout,
                                      std::function<std::expected<T, std::string>(GCancellable*)> call) {
  auto outcome = std::make_shared<Outcome<T>>();
  GCancellable* cancellable = g_cancellable_new();
  g_object_ref(cancellable);  // one reference for the worker
  std::thread([outcome, cancellable, call = std::move(call)] {
    auto value = call(cancellable);
    g_object_unref(cancellable);
    std::lock_guard lock(outcome->mu);
    outcome->value = std::move(value);
    outcome->done = true;
    outcome->cv.notify_all();
  }).detach();

  std::unique_lock lock(outcome->mu);
  bool finished = outcome->cv.wait_for(lock, timeout, [&] { return outcome->done; });
  if (!finished) {
    g_cancellable_cancel(cancellable);
    finished = outcome->cv.wait_for(lock, std::chrono::seconds{2}, [&] { return outcome->done; });
  }
  g_object_unref(cancellable);
  if (!finished) {
    return std::unexpected(fmt::format("the Secret Service did not answer within {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  return std::move(outcome->value);
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::expected<void, std::string> SecretServiceStore::check_address(const CredentialAddress& address) {
  if (address.service.empty()) return std::unexpected("the service name is empty");
  if (address.user.empty()) return std::unexpected("the user name is empty");
  return {};
}

std::expected<std::optional<std::string>, std::string> SecretServiceStore::read(const CredentialAddress& address) {
  return bounded<std::optional<std::string>>(
      timeout_, [address](GCancellable* cancel) -> std::expected<std::optional<std::string>, std::string> {
        auto found = find_items(address, cancel, true);
        if (!found) return std::unexpected(found.error());
        if (found->unlocked.empty()) {
          if (found->locked) return std::unexpected(std::string(kLockedText));
          return std::optional<std::string>{};
        }
        SecretValue* value = secret_item_get_secret(found->unlocked.front().get());
        if (!value) return std::unexpected(std::string("the Secret Service sent no secret for the entry"));
        const gchar* text = secret_value_get_text(value);
        std::optional<std::string> secret;
        if (text) secret = std::string(text);
        secret_value_unref(value);
        if (!secret) return std::unexpected(std::string("the stored secret is not text"));
        return secret;
      });
}

std::expected<void, std::string> SecretServiceStore::write(const CredentialAddress& address,
                                                           std::string_view secret) {
  auto result = bounded<bool>(
      timeout_, [address, value = std::string(secret)](GCancellable* cancel) -> std::expected<bool, std::string> {
        GError* error = nullptr;
        std::string label = fmt::format("{} ({})", address.service, address.user);
        gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 cancel, &error, "service", address.service.c_str(), "user",
                                                 address.user.c_str(), nullptr);
        if (!ok || error) return std::unexpected(error_text(error));
        return true;
      });
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<bool, std::string> SecretServiceStore::remove(const CredentialAddress& address) {
  return bounded<bool>(timeout_, [address](GCancellable* cancel) -> std::expected<bool, std::string> {
    auto found = find_items(address, cancel, false);
    if (!found) return std::unexpected(found.error());
    // An entry that stays locked would come back once the keyring is
    // unlocked: deleting only the others is no sign-out.
    if (found->locked) return std::unexpected(std::string(kLockedText));
    for (const auto& item : found->unlocked) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(item.get(), cancel, &error)) return std::unexpected(error_text(error));
    }
    return !found->unlocked.empty();
  });
}

}  // namespace platform::gtk
