// The real back end without a window, for browser tests: the launcher's
// setup, shared state and commands, served to a browser on 127.0.0.1.
// Never part of the shipped launcher.
//
// Usage: testhost [--port N] [--page /index.html] [--url-file FILE]
// Prints "testhost: <address with the token>" once it serves; opening that
// address in a browser gives the page with its bridge. The configuration
// comes from LAUNCHER_CONFIG_PATH as for the launcher, the data folder from
// XDG_DATA_HOME. Quits (with the launcher's exit code) on quit_app.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "core/logger.hpp"
#include "event_hub.hpp"
#include "headless_shell.hpp"
#include "platform/linux/paths.hpp"
#include "server.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/panic.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"

namespace {

struct Options {
  int port = 0;
  std::string page = "/index.html";
  std::string url_file;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) o.port = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--page") == 0) o.page = argv[i + 1];
    else if (std::strcmp(argv[i], "--url-file") == 0) o.url_file = argv[i + 1];
  }
  return o;
}

[[noreturn]] void end(int code) {
  std::fflush(nullptr);
  // Tasks may still run; they must not meet destroyed globals.
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  shell::mark_main_thread();
  shell::install_panic_hook();

  auto exe = platform::gtk::executable_path();
  const auto resource_dir = exe ? exe->parent_path() : std::filesystem::current_path();
  shell::AssetSet assets(shell::embedded_assets());
  shell::AppContext context = shell::build_app_context(assets, resource_dir);
  for (const auto& w : context.warnings) core::log_warn("testhost", "{}", w);

  testhost::EventHub hub;
  testhost::HeadlessShell headless(platform::gtk::app_data_dir(context.identifier), resource_dir,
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
  if (!options.url_file.empty()) std::ofstream(options.url_file) << url << "\n";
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
