// An application with every shared state registered, over a recording
// desktop shell, and a way to call commands and wait for their answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "account/session_state.hpp"
#include "account/sign_in_state.hpp"
#include "commands/commands.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "launch/game_state.hpp"
#include "provision/setup_locks.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/error_report.hpp"
#include "shell/fake_shell.hpp"
#include "tunnel/tunnel_state.hpp"
#include "update/update_state.hpp"
#include "time_scale.hpp"

namespace cmdtest {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kConfigText = R"({
  "branding": {"appName": "Quarvelin Launcher", "accentColor": "#E16539"},
  "auth": {"activeProvider": "ovk", "providers": [
    {"id": "ovk", "displayName": "OVK ID", "authorizeUrl": "https://id.example/a",
     "redirectUri": "http://127.0.0.1:53682/cb"}]},
  "backend": {"apiBaseUrl": "https://api.example", "tunnel": {"bootstrapPath": "/v1/tunnel"},
              "runtime": {"manifestPath": "/v1/runtime/manifest"},
              "account": {"mePath": "/v1/account/me"}, "skins": {"mePath": "/v1/skins/me"}}
})";

// One answer of one request.
class Answer {
 public:
  platform::Responder responder(std::string cmd) {
    auto self = state_;
    return platform::Responder(std::move(cmd), [self](bool ok, Json value) {
      std::lock_guard lock(self->mu);
      self->ok = ok;
      self->value = std::move(value);
      self->cv.notify_all();
    });
  }
  bool arrived() const {
    std::lock_guard lock(state_->mu);
    return state_->ok.has_value();
  }
  static constexpr const char* kNoAnswer = "test: no answer in time";
  // Waits (at most 10 s, stretched where programs run slower, as under Wine)
  // and gives {ok, value}.
  std::pair<bool, Json> wait() const {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, test_time::scaled(std::chrono::seconds(10)),
                             [&] { return state_->ok.has_value(); }))
      return {false, Json(kNoAnswer)};
    return {*state_->ok, state_->value};
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> ok;
    Json value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct TestApp {
  shelltest::FakeShell shell;
  shell::App app{.shell = shell, .autostart = nullptr, .context = nullptr, .state = {}, .tray_available = {false}};
  core::ManualClock clock;
  std::shared_ptr<tunnel::TunnelState> tunnel = tunnel::new_tunnel_state(clock);
  std::shared_ptr<launch::GameState> game = std::make_shared<launch::GameState>();
  std::shared_ptr<launch::InGame> in_game = std::make_shared<launch::InGame>();
  std::shared_ptr<provision::SetupLocks> locks = std::make_shared<provision::SetupLocks>();
  std::shared_ptr<account::SignInState> sign_in = std::make_shared<account::SignInState>();
  std::shared_ptr<update::UpdateState> updates = std::make_shared<update::UpdateState>();

  explicit TestApp(std::string api_base_url = "http://127.0.0.1:9") {
    auto config = shell::parse_app_config(kConfigText);
    EXPECT_TRUE(config.has_value()) << config.error();
    config->backend.api_base_url = std::move(api_base_url);
    app.state.manage(std::make_shared<shell::AppConfig>(*config));
    app.state.manage(std::make_shared<core::HttpClient>());
    app.state.manage(tunnel);
    app.state.manage(game);
    app.state.manage(in_game);
    app.state.manage(locks);
    app.state.manage(std::make_shared<account::SessionState>());
    app.state.manage(sign_in);
    app.state.manage(updates);
  }
};

// A machine of 16 GiB with four processors and no video adapter.
struct FakeFacts : platform::SystemFacts {
  std::vector<std::string> lines(platform::FactQuery q) override {
    if (q == platform::FactQuery::TotalMemoryMb) return {"16384"};
    return {};
  }
  std::uint32_t logical_processors() override { return 4; }
};

struct Recorded {
  std::vector<std::string> opened;
  std::vector<std::uint32_t> focused;
  std::string open_error;  // non-empty: opening fails with it
};

class RecordingOpener : public platform::UrlOpener {
 public:
  explicit RecordingOpener(std::shared_ptr<Recorded> rec) : rec_(std::move(rec)) {}
  std::expected<void, std::string> open_url(const std::string& url) override {
    rec_->opened.push_back(url);
    if (!rec_->open_error.empty()) return std::unexpected(rec_->open_error);
    return {};
  }

 private:
  std::shared_ptr<Recorded> rec_;
};

// Services that never reach the desktop: the opener and the focus hook
// record, there is no Downloads folder, the machine is FakeFacts, and the
// error report asks no program and reads no log.

inline commands::Services quiet_services(std::shared_ptr<Recorded> rec) {
  auto s = commands::default_services();
  s.opener = std::make_shared<RecordingOpener>(rec);
  s.downloads_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("test: no Downloads folder");
  };
  s.focus_window_of = [rec](std::uint32_t pid) {
    rec->focused.push_back(pid);
    return false;
  };
  s.system_facts = [] { return std::make_shared<FakeFacts>(); };
  s.report_sources = [] {
    static FakeFacts facts;
    shell::ReportSources r;
    r.facts = &facts;
    r.log_tail = [] { return std::vector<std::string>{"1700000000 ERROR it broke"}; };
    r.java.run = [](const auto&, auto) { return std::nullopt; };
    r.scrub = [](std::string_view text) { return std::string(text); };
    return r;
  };
  return s;
}

// Parses the arguments as text, so repeated keys reach the dispatcher.
inline core::json::Node args_of(std::string_view text) {
  auto node = core::json::parse_document(text);
  EXPECT_TRUE(node.has_value()) << text;
  return node ? *node : core::json::Node{};
}

// Dispatches and waits; a name the dispatcher does not handle gives nullopt.
inline std::optional<std::pair<bool, Json>> call(const commands::Dispatcher& d, shell::App& app, const std::string& name,
                                                 std::string_view args = "{}") {
  Answer answer;
  if (!d.dispatch(app, name, args_of(args), answer.responder(name))) return std::nullopt;
  return answer.wait();
}

}  // namespace cmdtest
