// The operating system's store for small secrets: one text secret per
// (service, user) pair. Reading and deleting tell "there is no entry" apart
// from every failure, so callers never mistake an unreachable store for a
// signed-out user.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

struct CredentialAddress {
  std::string service;
  std::string user;
  friend bool operator==(const CredentialAddress&, const CredentialAddress&) = default;
  friend auto operator<=>(const CredentialAddress&, const CredentialAddress&) = default;
};

// Error texts are short English descriptions of the cause; they never hold
// the secret. An entry the store cannot unlock is a failure, never "no entry".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Checks that the pair can address an entry; reads and writes nothing.
  virtual std::expected<void, std::string> check_address(const CredentialAddress& address) = 0;
  // The secret, or std::nullopt when the pair has no entry.
  virtual std::expected<std::optional<std::string>, std::string> read(const CredentialAddress& address) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, std::string> write(const CredentialAddress& address, std::string_view secret) = 0;
  // True when an entry was deleted, false when there was none.
  virtual std::expected<bool, std::string> remove(const CredentialAddress& address) = 0;
};

// A store in memory, for tests and for runs that must not touch the user's
// keyring. Each operation can be told to fail with a given text.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<void, std::string> check_address(const CredentialAddress& address) override {
    std::lock_guard lock(mu_);
    if (fail_open) return std::unexpected(*fail_open);
    if (address.service.empty() || address.user.empty()) return std::unexpected("empty service or user name");
    return {};
  }

  std::expected<std::optional<std::string>, std::string> read(const CredentialAddress& address) override {
    std::lock_guard lock(mu_);
    if (fail_read) return std::unexpected(*fail_read);
    auto it = entries_.find(address);
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }

  std::expected<void, std::string> write(const CredentialAddress& address, std::string_view secret) override {
    std::lock_guard lock(mu_);
    if (fail_write) return std::unexpected(*fail_write);
    entries_[address] = std::string(secret);
    ++writes_;
    return {};
  }

  std::expected<bool, std::string> remove(const CredentialAddress& address) override {
    std::lock_guard lock(mu_);
    if (fail_remove) return std::unexpected(*fail_remove);
    return entries_.erase(address) > 0;
  }

  // Direct access for tests, outside the failure switches.
  std::optional<std::string> peek(const CredentialAddress& address) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const CredentialAddress& address, std::string secret) {
    std::lock_guard lock(mu_);
    entries_[address] = std::move(secret);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  std::size_t writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  enum class Op { Open, Read, Write, Remove };
  // From now on `op` fails with `text` (std::nullopt: works again).
  void set_failure(Op op, std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    switch (op) {
      case Op::Open: fail_open = std::move(text); break;
      case Op::Read: fail_read = std::move(text); break;
      case Op::Write: fail_write = std::move(text); break;
      case Op::Remove: fail_remove = std::move(text); break;
    }
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> fail_open, fail_read, fail_write, fail_remove;
  std::map<CredentialAddress, std::string> entries_;
  std::size_t writes_ = 0;
};

}  // namespace platform
