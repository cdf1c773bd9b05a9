// The local world with the backend's account part, a client and a launcher
// configuration that points at it, for the account tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "account/api_client.hpp"
#include "core/http.hpp"
#include "fakeworld/backend_account.hpp"
#include "fakeworld/test_world.hpp"
#include "platform/url_opener.hpp"
#include "shell/config.hpp"

namespace account_test {

inline constexpr const char* kAliceToken = "tok-alice";  // no name, no skin
inline constexpr const char* kBobToken = "tok-bob";      // named, with a skin and items

struct AccountWorld {
  fakeworld::TestWorld world;
  fakeworld::BackendAccount backend;
  core::HttpClient client;
  shell::AppConfig config;
  // Production bounds; tests that wait for a time-out shorten them.
  account::ApiTimeouts timeouts;

  AccountWorld() {
    fakeworld::FakeAccount alice;
    alice.token = kAliceToken;
    alice.account_id = "acc-alice";
    backend.add_account(alice);

    fakeworld::FakeAccount bob = fakeworld::BackendAccount::demo_account();
    bob.token = kBobToken;
    bob.account_id = "acc-bob";
    bob.is_admin = false;
    bob.username = "Bob_2";
    backend.add_account(bob);

    backend.install(world);
    config.backend.api_base_url = world.base_url();
    config.backend.account = shell::AccountConfig{"/v1/account/me"};
    config.backend.skins = shell::SkinsConfig{"/v1/skins/me"};
  }

  // The requests the world saw for that path.
  std::vector<fakeworld::RecordedRequest> asked(const std::string& path) const {
    std::vector<fakeworld::RecordedRequest> out;
    for (auto& r : world.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

// Opens nothing; remembers what it was asked to open.
class RecordingOpener final : public platform::UrlOpener {
 public:
  std::vector<std::string> opened;
  std::string fail_with;  // non-empty: every open fails with this text

  std::expected<void, std::string> open_url(const std::string& url) override {
    if (!fail_with.empty()) return std::unexpected(fail_with);
    opened.push_back(url);
    return {};
  }
};

inline std::string read_testdata(const std::string& relative) {
  std::ifstream in(std::filesystem::path(TESTDATA_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace account_test
