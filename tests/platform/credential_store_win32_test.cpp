// Credential Manager as the sign-in tokens use it.
#include "platform/windows/credential_store.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using platform::CredentialAddress;
using platform::win::CredentialManagerStore;

// A service of this test run alone, emptied before and after.
struct Service {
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

// Windows refuses secrets over 2,560 bytes and Wine does not: the store
// checks the size itself, and a refused write leaves the earlier secret.
TEST(CredentialManager, SecretSizeLimit) {
  Service s;
  const auto who = s.at("big");
  const std::string largest(platform::win::kMaxCredentialSecret, 'x');
  ASSERT_TRUE(s.store.write(who, largest));
  EXPECT_EQ(s.store.read(who).value(), largest);

  auto refused = s.store.write(who, largest + "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the secret is 2561 bytes; Credential Manager holds at most 2560");
  EXPECT_EQ(s.store.read(who).value(), largest);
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
