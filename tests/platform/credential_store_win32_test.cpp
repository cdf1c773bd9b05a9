// Credential Manager as the sign-in tokens use it.
#include "platform/windows/credential_store.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <wincred.h>

#include <algorithm>
#include <map>

#include "core/wide_text.hpp"
#include "credential_manager_turn_win32.hpp"

namespace {

using platform::CredentialAddress;
using platform::win::CredentialManagerStore;

// A service of this test run alone, emptied before and after.
struct Service {
  test_credentials::Turn turn;  // first: held while the rest is made and emptied
  std::string name = "quarvelin-test-" + std::to_string(::GetCurrentProcessId()) + "-é";
  CredentialManagerStore store;
  Service() { clear(); }
  ~Service() { clear(); }
  void clear() {
    if (auto users = store.users(name))
      for (const auto& u : *users) (void)store.remove({name, u});
  }
  CredentialAddress at(std::string user) const { return {name, std::move(user)}; }
};

TEST(CredentialManager, WriteReadReplaceRemove) {
  Service s;
  const auto who = s.at("corp sso/2 ü");
  auto none = s.store.read(who);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  auto removed_none = s.store.remove(who);
  ASSERT_TRUE(removed_none) << removed_none.error();
  EXPECT_FALSE(*removed_none);

  const std::string secret = R"({"access_token":"a","display_name":"Zoë 🎮"})";
  ASSERT_TRUE(s.store.write(who, secret));
  EXPECT_EQ(s.store.read(who).value(), secret);
  ASSERT_TRUE(s.store.write(who, "second"));
  EXPECT_EQ(s.store.read(who).value(), "second");

  auto removed = s.store.remove(who);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(s.store.read(who).value(), std::nullopt);
}

TEST(CredentialManager, ProvidersKeepTheirOwnEntries) {
  Service s;
  ASSERT_TRUE(s.store.write(s.at("google"), "g"));
  ASSERT_TRUE(s.store.write(s.at("corp"), "c"));
  // A service whose name starts like ours is not ours.
  CredentialManagerStore other;
  const CredentialAddress longer{s.name + "/corp", "x"};
  ASSERT_TRUE(other.write(longer, "y"));

  auto users = s.store.users(s.name);
  ASSERT_TRUE(users) << users.error();
  std::sort(users->begin(), users->end());
  EXPECT_EQ(*users, (std::vector<std::string>{"corp", "google"}));
  EXPECT_TRUE(s.store.remove(s.at("google")).value());
  EXPECT_EQ(s.store.read(s.at("corp")).value(), "c");
  EXPECT_TRUE(other.remove(longer).value());
}

// Every credential under the service as stored, target name to blob.
std::map<std::string, std::string> stored(const std::string& service) {
  std::map<std::string, std::string> out;
  const std::wstring filter = core::widen(service + "/*");
  DWORD count = 0;
  PCREDENTIALW* list = nullptr;
  if (!::CredEnumerateW(filter.c_str(), 0, &count, &list)) return out;
  for (DWORD i = 0; i < count; ++i) {
    const auto* blob = reinterpret_cast<const char*>(list[i]->CredentialBlob);
    out[core::narrow(list[i]->TargetName)] = std::string(blob, blob ? list[i]->CredentialBlobSize : 0);
  }
  ::CredFree(list);
  return out;
}

void raw_write(const std::string& target, const std::string& user, const std::string& blob) {
  std::wstring t = core::widen(target), u = core::widen(user);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = t.data();
  cred.UserName = u.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(::CredWriteW(&cred, 0)) << ::GetLastError();
}

std::string token_record(std::size_t size) {
  std::string s = R"({"access_token":")";
  for (std::size_t i = 0; s.size() < size - 2; ++i) s += static_cast<char>('A' + (i * 7) % 26);
  return s + "\"}";
}

// Windows keeps at most 2,560 bytes a credential (Wine keeps more, so the
// test checks every stored blob itself); large sign-in records are split.
TEST(CredentialManager, LargeSecretsRoundTripInParts) {
  Service s;
  const auto who = s.at("corp");
  for (std::size_t size : {std::size_t{2560}, std::size_t{2561}, std::size_t{6 * 1024}, std::size_t{40 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string secret = token_record(size);
    ASSERT_TRUE(s.store.write(who, secret));
    EXPECT_EQ(s.store.read(who).value(), secret);
    const auto all = stored(s.name);
    EXPECT_EQ(all.size(), size <= 2560 ? 1u : 1u + (size + 2559) / 2560);  // no parts of the earlier size left
    for (const auto& [target, blob] : all) EXPECT_LE(blob.size(), platform::win::kMaxCredentialSecret) << target;
    EXPECT_EQ(s.store.users(s.name).value(), (std::vector<std::string>{"corp"}));
  }
  // Back to a small record: the parts go.
  ASSERT_TRUE(s.store.write(who, "small"));
  EXPECT_EQ(stored(s.name).size(), 1u);
  EXPECT_EQ(s.store.read(who).value(), "small");
}

TEST(CredentialManager, SignOutLeavesNoPart) {
  Service s;
  ASSERT_TRUE(s.store.write(s.at("corp"), token_record(40 * 1024)));
  ASSERT_TRUE(s.store.write(s.at("other"), token_record(6 * 1024)));
  EXPECT_TRUE(s.store.remove(s.at("corp")).value());
  for (const auto& [target, blob] : stored(s.name)) EXPECT_TRUE(target.starts_with(s.name + "/other")) << target;
  EXPECT_EQ(s.store.read(s.at("corp")).value(), std::nullopt);
  EXPECT_EQ(s.store.read(s.at("other")).value(), token_record(6 * 1024));
  EXPECT_FALSE(s.store.remove(s.at("corp")).value());
}

// A write cut off before its swap leaves parts of a new generation and the
// earlier record whole; a record that lost a part is no record.
TEST(CredentialManager, HalfRecordsNeverReadAsValid) {
  Service s;
  const auto who = s.at("corp");
  const std::string first = token_record(6 * 1024);
  ASSERT_TRUE(s.store.write(who, first));
  const std::string head = platform::win::credential_target(who);
  raw_write(platform::win::credential_part_target(who, "0badf00d", 0), "corp", "cut off");
  raw_write(platform::win::credential_part_target(who, "0badf00d", 1), "corp", "write");
  EXPECT_EQ(s.store.read(who).value(), first);
  // The next write sweeps the leftovers.
  const std::string second = token_record(8 * 1024);
  ASSERT_TRUE(s.store.write(who, second));
  EXPECT_EQ(stored(s.name).size(), 1u + 4u);
  EXPECT_EQ(s.store.read(who).value(), second);

  // Take the middle part away: the record reads as none, not as a shorter secret.
  for (const auto& [target, blob] : stored(s.name)) {
    if (target.ends_with("-1")) {
      ASSERT_TRUE(::CredDeleteW(core::widen(target).c_str(), CRED_TYPE_GENERIC, 0));
    }
  }
  EXPECT_EQ(s.store.read(who).value(), std::nullopt);
  // A part replaced by other bytes of the same size does not add up either.
  ASSERT_TRUE(s.store.write(who, second));
  for (const auto& [target, blob] : stored(s.name)) {
    if (target.ends_with("-0")) raw_write(target, "corp", std::string(blob.size(), 'x'));
  }
  EXPECT_EQ(s.store.read(who).value(), std::nullopt);
}

// Records written before parts existed: one credential with the secret itself.
TEST(CredentialManager, RecordsOfTheEarlierFormatStayReadable) {
  Service s;
  const auto who = s.at("corp");
  const std::string earlier = R"({"access_token":"a","refresh_token":"r","expires_at":1700000000})";
  raw_write(platform::win::credential_target(who), "corp", earlier);
  EXPECT_EQ(s.store.read(who).value(), earlier);
  EXPECT_EQ(s.store.users(s.name).value(), (std::vector<std::string>{"corp"}));
  EXPECT_TRUE(s.store.remove(who).value());
  EXPECT_TRUE(stored(s.name).empty());
}

TEST(CredentialManager, AddressesItCannotHold) {
  CredentialManagerStore store;
  const CredentialAddress bad[] = {
      {"", "user"},
      {"service", ""},
      {"service", std::string("a\0b", 3)},
      {"service", std::string(600, 'u')},
  };
  for (const auto& a : bad) {
    EXPECT_FALSE(store.check_address(a)) << a.user.size();
    EXPECT_FALSE(store.read(a)) << a.user.size();
    EXPECT_FALSE(store.write(a, "s")) << a.user.size();
    EXPECT_FALSE(store.remove(a)) << a.user.size();
  }
  EXPECT_FALSE(store.users("svc*"));
}

}  // namespace
