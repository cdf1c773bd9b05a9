#include "platform/linux/secret_store_linux.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(&kSchema, cancel, &error, "service", address.service.c_str(),
                                                    "user", address.user.c_str(), nullptr);
        if (error) {
          if (secret) secret_password_free(secret);
          return std::unexpected(error_text(error));
        }
        if (!secret) return std::optional<std::string>{};
        std::string text(secret);
        secret_password_free(secret);
        return std::optional<std::string>{std::move(text)};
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
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(&kSchema, cancel, &error, "service", address.service.c_str(),
                                                  "user", address.user.c_str(), nullptr);
    if (error) return std::unexpected(error_text(error));
    return removed != FALSE;
  });
}

}  // namespace platform::gtk
