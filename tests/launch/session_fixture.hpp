// Shared pieces for the play session tests: a thread-safe recording desktop,
// an event recorder, a temporary game folder and the session state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/path_text.hpp"
#include "launch/session.hpp"
#include "platform/events.hpp"
#include "platform/shell.hpp"
#include "shell/temp_dir.hpp"

namespace playtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything done to the window and the tray, in order; callable from any thread.
class Journal {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool contains(const std::string& entry) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e == entry) return true;
    return false;
  }
  // Waits until an entry starting with `prefix` is there; the first such.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : entries_)
        if (e.starts_with(prefix)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

struct RecordingWindow : platform::Window {
  Journal* journal;
  // Runs right after a hide or minimise is recorded (a game ending then).
  std::function<void()> after_hiding;
  explicit RecordingWindow(Journal* j) : journal(j) {}
  void show() override { journal->add("show"); }
  void hide() override {
    journal->add("hide");
    if (after_hiding) after_hiding();
  }
  void minimize() override {
    journal->add("minimize");
    if (after_hiding) after_hiding();
  }
  void unminimize() override { journal->add("unminimize"); }
  void set_focus() override { journal->add("focus"); }
  void destroy() override { journal->add("destroy"); }
  void on_close_requested(std::function<bool()>) override {}
};

struct RecordingShell : platform::Shell {
  Journal journal;
  RecordingWindow window{&journal};
  bool has_window = true;

  platform::Window* main_window() override { return has_window ? &window : nullptr; }
  std::expected<void, std::string> create_tray(platform::TraySpec) override { return {}; }
  void set_tray_tooltip(const std::string& id, const std::string& text) override {
    journal.add("tooltip " + id + " " + text);
  }
  void remove_tray(const std::string&) override {}
  void emit_event(const std::string&, nlohmann::ordered_json) override {}
  void post(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  fs::path resource_dir() override { return {}; }
};

// Events sent through the process-wide sink, also into the shell's journal
// (so their order against window operations shows).
class EventLog {
 public:
  explicit EventLog(Journal* journal)
      : journal_(journal), guard_([this](std::string name, nlohmann::ordered_json payload) {
          if (name == "tunnel-status") return;
          journal_->add("event " + name + " " + payload.dump());
        }) {}
  // The payload of the first event of that name.
  std::optional<nlohmann::ordered_json> wait_for(const std::string& name, std::chrono::milliseconds limit = 20s) {
    auto entry = journal_->wait_for("event " + name + " ", limit);
    if (!entry) return std::nullopt;
    return nlohmann::ordered_json::parse(entry->substr(std::string("event ").size() + name.size() + 1));
  }

 private:
  Journal* journal_;
  platform::ScopedEventSink guard_;
};

#ifdef STUB_CHILD_PATH
// The stand-in game by its full path: under Wine the build's path has no
// drive, and process start takes full paths only.
inline std::string stub_child_path() { return core::path_utf8(fs::absolute(core::utf8_path(STUB_CHILD_PATH))); }
#endif

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A game folder and the session state around one game, with short timings.
struct SessionRig {
  shelltest::TempDir dir;
  RecordingShell shell;
  std::atomic<bool> tray{true};
  EventLog events{&shell.journal};

  launch::PlaySession session() {
    launch::PlaySession s;
    s.game = game;
    s.in_game = in_game;
    s.tunnel = tunnel;
    s.desktop = platform::Desktop{&shell, &tray};
    s.game_folder = dir.path();
    s.scrub = [](std::string_view text) {
      std::string out(text);
      for (auto at = out.find("secret"); at != std::string::npos; at = out.find("secret")) out.replace(at, 6, "<x>");
      return out;
    };
    s.timings.start_wait = 10s;
    s.timings.window_poll = 10ms;
    s.timings.window_give_up = 2s;
    s.timings.kiosk_pass = 20ms;
    s.timings.kiosk_tunnel_poll = 10ms;
    s.timings.kiosk_tunnel_polls = 5;
    s.timings.output_drain = 2s;
    return s;
  }

  std::shared_ptr<launch::GameState> game = std::make_shared<launch::GameState>();
  std::shared_ptr<launch::InGame> in_game = std::make_shared<launch::InGame>();
  std::shared_ptr<tunnel::TunnelState> tunnel = tunnel::new_tunnel_state();
};

}  // namespace playtest
