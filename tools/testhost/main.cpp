// The real back end without a window, for browser tests: the launcher's
// setup, shared state and commands, served to a browser on 127.0.0.1.
// Never part of the shipped launcher.
//
// Usage: testhost [--port N] [--page /index.html] [--url-file FILE]
// Prints "testhost: <address with the token>" once it serves; opening that
// address in a browser gives the page with its bridge. The configuration
// comes from LAUNCHER_CONFIG_PATH as for the launcher, the data folder is
// the system's (XDG_DATA_HOME, or the roaming app data known folder). Quits
// (with the launcher's exit code) on quit_app.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "event_hub.hpp"
#include "headless_shell.hpp"
#include "server.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/host.hpp"
#include "shell/panic.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"
#include "update/program_files.hpp"

namespace {

struct Options {
  int port = 0;
  std::string page = "/index.html";
  std::string url_file;
};

// As UTF-8 on every system (Windows hands main its arguments in the ANSI code page).
Options parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--port") o.port = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--page") o.page = args[i + 1];
    else if (args[i] == "--url-file") o.url_file = args[i + 1];
  }
  return o;
}

[[noreturn]] void end(int code) {
  std::fflush(nullptr);
  // Tasks may still run; they must not meet destroyed globals.
  std::_Exit(code);
}

}  // namespace

int main() {
  const Options options = parse(shell::host::command_line_args());
  // As the launcher: a program an update started waits for the one it
  // replaces, and what an interrupted update left is mended, before anything
  // of the folder is read.
  const bool replaced = update::wait_for_replaced_program();
  const auto settled = update::tidy_after_update(update::running_executable(), replaced);
  shell::mark_main_thread();
  shell::install_panic_hook();
  update::log_tidy_notes(settled);

  auto exe = shell::host::executable_path();
  const auto resource_dir = exe ? exe->parent_path() : std::filesystem::current_path();
  shell::AssetSet assets(shell::embedded_assets());
  shell::AppContext context = shell::build_app_context(assets, resource_dir);
  for (const auto& w : context.warnings) core::log_warn("testhost", "{}", w);

  testhost::EventHub hub;
  testhost::HeadlessShell headless(shell::host::app_data_dir(context.identifier), resource_dir,
                                   [&hub](const std::string& name, const nlohmann::ordered_json& payload) {
                                     hub.publish(name, payload);
                                   });
  static shell::App* app = new shell::App{
      .shell = headless, .autostart = nullptr, .context = &context, .state = {}, .tray_available = {false}};
  shell::set_current_app(app);

  // Setup runs on this thread, which serves as the window thread, before any request.
  if (auto r = shell::setup_app(*app); !r) {
    core::log_error("testhost", "setup failed: {}", r.error());
    end(1);
  }

  const std::string token = testhost::make_token();
  testhost::Server server({.app = *app,
                           .shell = headless,
                           .dispatcher = commands::launcher_dispatcher(),
                           .assets = assets,
                           .hub = hub,
                           .token = token,
                           .start_page = options.page});
  auto port = server.start(options.port);
  if (!port) {
    core::log_error("testhost", "{}", port.error());
    end(1);
  }
  // The token is printed only here, for whoever started the host.
  const std::string url = fmt::format("http://127.0.0.1:{}/?token={}", *port, token);
  if (!options.url_file.empty()) std::ofstream(core::utf8_path(options.url_file)) << url << "\n";
  std::printf("testhost: %s\n", url.c_str());
  std::fflush(stdout);

  const int code = headless.run();
  shell::on_run_event(*app, shell::RunEvent::Exit);
  core::log_info("testhost", "exiting with code {}", code);
  hub.close_all();
  // Let answers already on their way reach their callers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  end(code);
}
