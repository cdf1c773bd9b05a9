// A local world with an OAuth provider and a backend, a launcher
// configuration pointing at it, an in-memory credential store, and a URL
// opener that plays the user's browser.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/credential_store.hpp"
#include "account/session.hpp"
#include "account/sign_in.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/net.hpp"
#include "core/task.hpp"
#include "fakeworld/oauth_provider.hpp"
#include "fakeworld/test_world.hpp"
#include "platform/credential_store.hpp"
#include "platform/url_opener.hpp"

namespace signin_test {

using namespace std::chrono_literals;

constexpr const char* kIdentifier = "com.ovk.quarvelin-launcher";
constexpr const char* kProvider = "local";

// A port nobody listens on right now.
inline int free_port() {
  core::net::Socket s = core::net::open_socket(core::net::SocketKind::Stream);
  core::net::bind_loopback(s.get(), 0);
  return core::net::local_port(s.get()).value_or(0);
}

// Plays the browser: each opened address is followed, redirects included, on
// a thread of its own (the launcher waits for the redirect meanwhile). What
// it does per call can be scripted.
class Browser final : public platform::UrlOpener {
 public:
  enum class Act { Follow, Ignore, Fail };

  std::expected<void, std::string> open_url(const std::string& url) override {
    Act act = Act::Follow;
    {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      if (!script_.empty()) {
        act = script_.front();
        script_.pop_front();
      }
      if (on_open) on_open();
    }
    if (act == Act::Fail) return std::unexpected(std::string("no browser is installed"));
    if (act == Act::Follow) follow(url);
    return {};
  }

  // Follows an address as the user would (also one opened earlier).
  void follow(const std::string& url) {
    std::lock_guard lock(mu_);
    visits_.push_back(core::spawn_task("browser", [url] {
      core::HttpClient client;
      core::HttpRequest r;
      r.url = url;
      r.timeout = 20s;
      return client.send(r);
    }));
  }

  void script(std::initializer_list<Act> acts) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), acts);
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // The page the last visit ended on ("<error>" when the request failed).
  std::pair<int, std::string> last_page() {
    core::Task<std::expected<core::HttpResponse, core::HttpError>> visit;
    {
      std::lock_guard lock(mu_);
      if (visits_.empty()) return {0, "<no visit>"};
      visit = std::move(visits_.back());
      visits_.pop_back();
    }
    auto r = visit.join();
    if (!r || !*r) return {0, "<error>"};
    return {(*r)->status, (*r)->body};
  }

  // Called (under the browser's lock) every time an address is opened.
  std::function<void()> on_open;

 private:
  mutable std::mutex mu_;
  std::deque<Act> script_;
  std::vector<std::string> opened_;
  std::vector<core::Task<std::expected<core::HttpResponse, core::HttpError>>> visits_;
};

inline bool log_has(std::string_view text) {
  auto tail = core::log_tail_snapshot();
  return std::ranges::any_of(tail, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

struct World {
  explicit World(fakeworld::OAuthProviderConfig oauth = {}) : world(), redirect_port(free_port()) {
    core::logger_testing::reset(-1);
    oauth.redirect_uri = redirect_uri();
    provider = std::make_unique<fakeworld::OAuthProvider>(world, std::move(oauth));

    shell::AuthProvider p;
    p.id = kProvider;
    p.display_name = "Local account";
    p.authorize_url = provider->authorize_url();
    p.token_url = provider->token_url();
    p.client_id = "quarvelin-demo";
    p.redirect_uri = redirect_uri();
    p.scopes = {"openid", "profile"};
    config.auth.active_provider = kProvider;
    config.auth.providers = {p};
    config.backend.api_base_url = world.base_url() + "/";
    config.backend.account = shell::AccountConfig{"/v1/account/me"};

    sign_in_settings.listener.poll = 20ms;
    sign_in_settings.listener.retry_pause = 20ms;
    sign_in_settings.listener.wait_limit = 20s;
  }

  std::string redirect_uri() const { return "http://127.0.0.1:" + std::to_string(redirect_port) + "/callback"; }

  account::SignInContext sign_in_context() {
    return account::SignInContext{config, client, sign_in_state, session, credentials, browser, sign_in_settings};
  }
  account::SessionContext session_context() {
    return account::SessionContext{config, client, session, credentials, session_settings};
  }

  std::expected<account::SessionView, std::string> sign_in(std::string_view id = kProvider) {
    return account::begin_sign_in(id, sign_in_context());
  }

  std::optional<account::StoredTokens> stored(std::string_view id = kProvider) {
    auto t = account::load_stored_tokens(credentials, id);
    return t ? *t : std::nullopt;
  }

  void put_stored(const account::StoredTokens& tokens, std::string_view id = kProvider) {
    ASSERT_TRUE(account::store_tokens(credentials, id, tokens));
  }

  // Requests the world saw for a path.
  std::vector<fakeworld::RecordedRequest> seen(std::string_view path) const {
    std::vector<fakeworld::RecordedRequest> out;
    for (auto& r : world.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  fakeworld::TestWorld world;
  int redirect_port;
  std::unique_ptr<fakeworld::OAuthProvider> provider;
  shell::AppConfig config;
  core::HttpClient client;
  platform::MemoryCredentialStore store;
  account::CredentialContext credentials{&store, kIdentifier, std::nullopt};
  account::SignInState sign_in_state;
  account::SessionState session;
  account::SignInSettings sign_in_settings;
  account::SessionSettings session_settings;
  Browser browser;
};

}  // namespace signin_test
