/*
 * Keeps secrets in Windows Credential Manager as generic credentials. A secret goes into parts
 * when it is too large or starts with NUL, and the head credential then holds a record that points
 * to those parts. read_one, write_one and remove_one each wrap a single Credential Manager call.
 * remove_parts enumerates the part credentials by target prefix and deletes those whose generation
 * a predicate picks. write puts the parts of a new, random generation in place before it replaces
 * the head; read follows the record and checks the joined result. Every public call passes
 * check_address first.
 */
#include "platform/windows/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <charconv>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/logger.hpp"
#include "core/random.hpp"
#include "core/wide_text.hpp"

namespace platform::win {
namespace {

constexpr const char* kTarget = "app_lib::credentials";

// Credential Manager's own bounds on the two names.
constexpr std::size_t kMaxTarget = 32767;
constexpr std::size_t kMaxUser = 513;

// GetLastError is read at once, so this must run right after the failed call and before any other
// call that could reset it.
std::string last_error_text(const char* what) {
  const DWORD code = ::GetLastError();
  return fmt::format("{} failed: {} ({})", what, core::windows_error_text(code), code);
}

// Deleter that lets unique_ptr release the buffers CredReadW and CredEnumerateW allocate.
struct CredentialFree {
  void operator()(void* p) const { ::CredFree(p); }
};

}  // namespace

// For example, service "game" and user "u1" give "game/u1".
std::string credential_target(const CredentialAddress& address) { return address.service + "/" + address.user; }

std::string credential_part_target(const CredentialAddress& address, std::string_view generation, std::size_t index) {
  // For example, generation "0a1b2c3d" and index 2 give "game/u1|part-0a1b2c3d-2".
  return fmt::format("{}|part-{}-{}", credential_target(address), generation, index);
}

namespace {

// What the entry's credential holds when the secret is in parts. No text
// secret starts with a NUL; a secret that does is always kept in parts.
constexpr std::string_view kPartsMarker{"\0quarvelin-parts\0", 17};
// The longest part suffix: "|part-" + 8 hex + "-" + up to 3 digits.
constexpr std::size_t kPartSuffix = 18;

struct PartsRecord {
  std::string generation;
  std::size_t count = 0;
  std::size_t size = 0;
  std::string sha256;
};

std::string parts_record_text(const PartsRecord& r) {
  // The layout is the marker, the format number 1, then generation, count, size and digest
  // separated by single spaces, which is exactly what parse_parts_record splits.
  return fmt::format("{}1 {} {} {} {}", kPartsMarker, r.generation, r.count, r.size, r.sha256);
}

bool is_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// None for a record that is not whole (a cut write, an edit by hand).
std::optional<PartsRecord> parse_parts_record(std::string_view text) {
  // Callers pass text already known to start with the marker. The split is on single spaces, so a
  // doubled space yields an empty field that the checks below reject.
  text.remove_prefix(kPartsMarker.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    auto sp = text.find(' ');
    fields.push_back(text.substr(0, sp));
    text.remove_prefix(sp == std::string_view::npos ? text.size() : sp + 1);
  }
  // The fields must be exactly: "1", an 8-digit lowercase hex generation, the count, the size, and
  // a 64-digit lowercase hex digest.
  if (fields.size() != 5 || fields[0] != "1" || fields[1].size() != 8 || !is_hex(fields[1]) ||
      fields[4].size() != 64 || !is_hex(fields[4]))
    return std::nullopt;
  PartsRecord r;
  r.generation = fields[1];
  r.sha256 = fields[4];
  auto number = [](std::string_view f, std::size_t& out) {
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    // The whole field must be digits, so "12x" and "" are both refused.
    return ec == std::errc() && end == f.data() + f.size();
  };
  if (!number(fields[2], r.count) || !number(fields[3], r.size)) return std::nullopt;
  // The size must need every part: with 2560-byte parts and a count of 2, only sizes 2561 to 5120
  // pass. count is bounded before it is multiplied.
  if (r.count == 0 || r.count > kMaxCredentialParts || r.size > r.count * kMaxCredentialSecret ||
      r.size <= (r.count - 1) * kMaxCredentialSecret)
    return std::nullopt;
  return r;
}

// An empty optional means no credential exists; any other failure becomes error text.
std::expected<std::optional<std::string>, std::string> read_one(const std::string& target_name) {
  const std::wstring target = core::widen(target_name);
  PCREDENTIALW raw = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    if (::GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>{};
    return std::unexpected(last_error_text("CredReadW"));
  }
  std::unique_ptr<CREDENTIALW, CredentialFree> cred(raw);
  const auto* bytes = reinterpret_cast<const char*>(cred->CredentialBlob);
  // A null blob reads as an empty string.
  return std::optional<std::string>{std::string(bytes, bytes ? cred->CredentialBlobSize : 0)};
}

std::expected<void, std::string> write_one(const std::string& target_name, const std::string& user_name,
                                           std::string_view blob) {
  // The credential points into these wide strings, so they must live until CredWriteW returns.
  std::wstring target = core::widen(target_name);
  std::wstring user = core::widen(user_name);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  // Sign-in tokens belong to this computer; they do not roam with the profile.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // CredWriteW creates the credential, or replaces one with the same target and type.
  if (!::CredWriteW(&cred, 0)) return std::unexpected(last_error_text("CredWriteW"));
  return {};
}

// Returns true when a credential was deleted, false when there was none, and error text on any
// other failure.
std::expected<bool, std::string> remove_one(const std::string& target_name) {
  const std::wstring target = core::widen(target_name);
  if (::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
  if (::GetLastError() == ERROR_NOT_FOUND) return false;
  return std::unexpected(last_error_text("CredDeleteW"));
}

// Removes the entry's parts whose generation `drop` picks; how many went.
std::expected<std::size_t, std::string> remove_parts(const CredentialAddress& address,
                                                     const std::function<bool(std::string_view)>& drop) {
  const std::string prefix = credential_target(address) + "|part-";
  // The star is a wildcard only at the end; a star in the user name stays literal.
  const std::wstring filter = core::widen(prefix + "*");
  DWORD count = 0;
  PCREDENTIALW* list = nullptr;
  // No match at all is reported as ERROR_NOT_FOUND, which counts as zero removed.
  if (!::CredEnumerateW(filter.c_str(), 0, &count, &list)) {
    if (::GetLastError() == ERROR_NOT_FOUND) return 0;
    return std::unexpected(last_error_text("CredEnumerateW"));
  }
  std::vector<std::string> doomed;
  {
    // The enumeration buffer is freed before any deletion; the target names have already been
    // copied into doomed.
    std::unique_ptr<PCREDENTIALW, CredentialFree> owned(list);
    for (DWORD i = 0; i < count; ++i) {
      if (list[i]->Type != CRED_TYPE_GENERIC || list[i]->TargetName == nullptr) continue;
      std::string target = core::narrow(list[i]->TargetName);
      // Only targets that start with the exact prefix are kept.
      if (!target.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(target).substr(prefix.size());
      // rest is "<generation>-<index>", so the generation is the text before the first '-'.
      if (drop(rest.substr(0, rest.find('-')))) doomed.push_back(std::move(target));
    }
  }
  std::size_t removed = 0;
  std::optional<std::string> first_error;
  // Removal continues past a failure so that as many parts as possible go. Only the first error is
  // returned, and the count is then dropped.
  for (const auto& target : doomed) {
    auto r = remove_one(target);
    if (!r && !first_error) first_error = r.error();
    if (r && *r) ++removed;
  }
  if (first_error) return std::unexpected(*first_error);
  return removed;
}

// Picks every generation, for clearing all parts of an entry.
bool any_generation(std::string_view) { return true; }

}  // namespace

std::expected<void, std::string> CredentialManagerStore::check_address(const CredentialAddress& address) {
  if (address.service.empty() || address.user.empty()) return std::unexpected("empty service or user name");
  if (address.service.find('\0') != std::string::npos || address.user.find('\0') != std::string::npos)
    return std::unexpected("service or user name holds a NUL character");
  // The length is counted in UTF-16 units, plus room for the longest part suffix, so that each
  // part target of the entry fits as well.
  if (core::widen(credential_target(address)).size() + kPartSuffix > kMaxTarget)
    return std::unexpected("service and user name are too long for Credential Manager");
  if (core::widen(address.user).size() > kMaxUser)
    return std::unexpected("user name is too long for Credential Manager");
  return {};
}

std::expected<std::optional<std::string>, std::string> CredentialManagerStore::read(
    const CredentialAddress& address) {
  if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
  auto head = read_one(credential_target(address));
  // Read errors, missing entries and plain secrets are returned unchanged; only a record is
  // followed.
  if (!head || !*head || !(*head)->starts_with(kPartsMarker)) return head;
  auto record = parse_parts_record(**head);
  // A damaged record, a missing part or a mismatch reads as no entry rather than as an error.
  if (!record) {
    core::log_warn(kTarget, "the stored record of {} is damaged; reading it as none", credential_target(address));
    return std::optional<std::string>{};
  }
  std::string whole;
  whole.reserve(record->size);
  for (std::size_t i = 0; i < record->count; ++i) {
    auto part = read_one(credential_part_target(address, record->generation, i));
    // A failing read of a part is an error, unlike a part that is simply absent.
    if (!part) return std::unexpected(part.error());
    if (!*part) {
      core::log_warn(kTarget, "part {} of {}'s stored record is missing; reading it as none", i,
                     credential_target(address));
      return std::optional<std::string>{};
    }
    whole += **part;
  }
  // Both the total length and the SHA-256 of the joined parts must match the record.
  if (whole.size() != record->size || !core::same_hex_digest(core::sha256_hex(whole), record->sha256)) {
    core::log_warn(kTarget, "the parts of {}'s stored record do not add up; reading it as none",
                   credential_target(address));
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(whole)};
}

std::expected<void, std::string> CredentialManagerStore::write(const CredentialAddress& address,
                                                               std::string_view secret) {
  if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
  const std::string head = credential_target(address);
  // The plain path: the secret fits in one credential and cannot be mistaken for a record, so it
  // goes straight into the head.
  if (secret.size() <= kMaxCredentialSecret && !secret.starts_with('\0')) {
    // If this write fails, the earlier head and its parts stay untouched.
    if (auto w = write_one(head, address.user, secret); !w) return w;
    // Parts of an earlier large secret are nobody's now.
    if (auto r = remove_parts(address, any_generation); !r)
      core::log_warn(kTarget, "leftover parts of {} stay until the next write: {}", head, r.error());
    return {};
  }
  // Rounds up: 6000 bytes in 2560-byte parts gives (6000 + 2559) / 2560 = 3 parts of 2560, 2560
  // and 880 bytes.
  const std::size_t count = (secret.size() + kMaxCredentialSecret - 1) / kMaxCredentialSecret;
  if (count > kMaxCredentialParts)
    return std::unexpected(fmt::format("the secret is {} bytes; Credential Manager holds at most {} here",
                                       secret.size(), kMaxCredentialParts * kMaxCredentialSecret));
  // The generation is a random 32-bit number as 8 lowercase hex digits, which is the form the
  // record parser demands.
  PartsRecord record{fmt::format("{:08x}", core::random_u32()), count, secret.size(),
                     core::sha256_hex(secret)};
  // ours picks only this write's parts, so cleanup after a failure leaves the earlier generation,
  // which the old head still points to.
  auto ours = [&](std::string_view g) { return g == record.generation; };
  for (std::size_t i = 0; i < count; ++i) {
    auto w = write_one(credential_part_target(address, record.generation, i), address.user,
                       secret.substr(i * kMaxCredentialSecret, kMaxCredentialSecret));
    if (!w) {
      (void)remove_parts(address, ours);
      return w;
    }
  }
  // The swap: from here on the new secret is the entry's.
  if (auto w = write_one(head, address.user, parts_record_text(record)); !w) {
    (void)remove_parts(address, ours);
    return w;
  }
  // The write has succeeded by now, so a failure here is only logged; the next write removes the
  // leftovers.
  if (auto r = remove_parts(address, [&](std::string_view g) { return !ours(g); }); !r)
    core::log_warn(kTarget, "leftover parts of {} stay until the next write: {}", head, r.error());
  return {};
}

std::expected<bool, std::string> CredentialManagerStore::remove(const CredentialAddress& address) {
  if (auto ok = check_address(address); !ok) return std::unexpected(ok.error());
  auto head = remove_one(credential_target(address));
  // Both removals run before either result is checked, so parts are still cleared when deleting
  // the head fails.
  auto parts = remove_parts(address, any_generation);
  if (!head) return head;
  if (!parts) return std::unexpected(parts.error());
  // True when the head or any part was removed.
  return *head || *parts > 0;
}

std::expected<std::vector<std::string>, std::string> CredentialManagerStore::users(const std::string& service) {
  // '*' is refused because it would act as a wildcard in the enumeration filter.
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
    // Part credentials are skipped here: "game/u1|part-…" carries the user name "u1", which
    // differs from the rest of its target, "u1|part-…".
    if (!user.empty() && core::narrow(list[i]->UserName) == user) out.push_back(std::move(user));
  }
  return out;
}

}  // namespace platform::win
