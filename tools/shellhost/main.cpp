// Test host: the launcher's shell serving the stand-in pages, with test-only
// commands. Usage: shellhost [--page /bridge-test.html]
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logger.hpp"
#include "launch/game_state.hpp"
#include "platform/shell.hpp"
#include "shell/run.hpp"
#include "shell/tray_window.hpp"

namespace {

bool handle(platform::InvokeRequest req) {
  const auto& cmd = req.cmd;
  auto& r = req.responder;
  if (cmd == "echo") {
    r.resolve(req.args);
  } else if (cmd == "echo_later") {
    std::thread([r, args = req.args] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r.resolve(args);
    }).detach();
  } else if (cmd == "fail") {
    r.reject("boom");
  } else if (cmd == "fail_object") {
    r.reject({{"code", "taken"}, {"status", 409}});
  } else if (cmd == "drop") {
    // Handled but never answered: the bridge must still settle the promise.
  } else if (cmd == "emit_ticks") {
    std::string event = req.args.value("event", "tick");
    int count = req.args.value("count", 0);
    // Events come from another thread, as task events do.
    std::thread([r, event, count] {
      for (int i = 0; i < count; ++i) shell::emit_event(event, i);
      r.resolve(nullptr);
    }).detach();
  } else if (cmd == "report") {
    core::log_info("shellhost", "page report: {}", req.args.dump());
    r.resolve(nullptr);
  } else if (cmd == "throw_in_thread") {
    // An exception escaping a worker thread must take the panic path.
    std::thread([] { throw std::runtime_error("worker failed"); }).detach();
  } else if (cmd == "set_game_running") {
    // What Play does to the shared flag while a game starts and runs.
    auto* app = shell::current_app();
    auto game = app ? app->state.try_get<launch::GameState>() : nullptr;
    if (game) {
      game->busy = req.args.value("running", false);
      r.resolve(nullptr);
    } else {
      r.reject("no game state");
    }
  } else if (cmd == "set_tooltip") {
    // From another thread, as the game's watchers call it.
    std::thread([r, text = req.args.value("text", std::string())] {
      platform::set_tray_tooltip_text(text);
      r.resolve(nullptr);
    }).detach();
  } else if (cmd == "hide_window") {
    // As a close into the tray leaves it.
    if (auto* app = shell::current_app())
      if (auto* w = app->shell.main_window()) w->hide();
    r.resolve(nullptr);
  } else if (cmd == "tray_state") {
    r.resolve({{"trayAvailable", platform::tray_available()}, {"hasWindow", platform::get_main_window().has_value()}});
  } else if (cmd == "quit_app") {
    r.resolve(nullptr);
    if (auto* app = shell::current_app()) shell::quit_launcher(*app);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  shell::RunOptions options;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--page") == 0) options.start_page = argv[i + 1];
  shell::set_invoke_handler(handle);
  shell::run(options);
}
