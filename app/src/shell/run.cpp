#include "shell/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/paths.hpp"
#include "platform/linux/single_instance.hpp"
#include "shell/panic.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "shell/tray_window.hpp"

namespace shell {
namespace fs = std::filesystem;

namespace {

platform::InvokeHandler g_invoke_handler;
std::atomic<App*> g_app{nullptr};

// Ends the process without static destructors: other threads may still run
// and must not meet destroyed globals (a crash there would leave a false
// pending crash for the next start).
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

template <class F>
void run_on_big_stack(F&& fn) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, trampoline, &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::string msg = fmt::format("unable to create thread with 8MiB stack: {}\n", std::strerror(rc));
    std::fputs(msg.c_str(), stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
}

std::vector<std::string> command_line_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

[[noreturn]] void fail_build(const std::string& error) {
  show_startup_error(error);
  end_process(1);
}

}  // namespace

App* current_app() { return g_app.load(); }
void set_current_app(App* app) { g_app.store(app); }

void emit_event(const std::string& name, nlohmann::ordered_json payload) {
  if (App* app = current_app()) app->shell.emit_event(name, std::move(payload));
}

void set_invoke_handler(platform::InvokeHandler handler) { g_invoke_handler = std::move(handler); }

void on_run_event(App& app, RunEvent event) {
  if (event == RunEvent::ExitRequested || event == RunEvent::Exit) shutdown_tunnel(app);
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void run(const RunOptions& options) {
  // A peer that closes a socket or pipe gives EPIPE on the write instead of
  // ending the launcher. Children get the default back when they are spawned.
  ignore_sigpipe();
  mark_main_thread();
  auto exe = platform::gtk::executable_path();
  fs::path resource_dir = exe ? exe->parent_path() : fs::current_path();
  AssetSet assets(options.assets ? *options.assets : embedded_assets());

  std::optional<AppContext> context;
  run_on_big_stack([&] { context.emplace(build_app_context(assets, resource_dir)); });
  context->window.start_page = options.start_page;

  store_product_name(context->product_name);
  std::string folder = context->product_name.value_or("Launcher");
  open_log_file(platform::gtk::log_base_dirs(), folder);

  install_panic_hook();
  core::log_info("app_lib", "{}",
                 start_line(context->product_name, context->version, build_revision(), "linux", "x86_64", exe));
  for (const auto& w : context->warnings) core::log_warn("app_lib", "{}", w);

  // Single instance first: a second start hands over even without a display.
  auto app_data = platform::gtk::app_data_dir(context->identifier);
  auto runtime = platform::gtk::runtime_dir(context->identifier);
  std::unique_ptr<platform::gtk::InstanceGuard> guard;
  if (runtime) {
    std::error_code ec;
    auto claim = platform::gtk::claim_single_instance(*runtime, command_line_args(), fs::current_path(ec).string());
    if (!claim) fail_build(claim.error());
    if (claim->handed_over) {
      core::log_info("app_lib", "another instance is running; handed the start over to it");
      end_process(0);
    }
    guard = std::move(claim->guard);
  } else {
    core::log_warn("app_lib", "no runtime folder; a second start will not be detected");
  }

  platform::gtk::XdgAutostart autostart(context->identifier, context->product_name.value_or("Launcher"),
                                        exe.value_or(fs::path()));

  platform::gtk::GtkShellOptions opts;
  opts.start_path = context->window.start_page;
  opts.dev_url = context->dev_url;
  opts.window.title = context->window.title;
  opts.window.width = context->window.width;
  opts.window.height = context->window.height;
  opts.window.min_width = context->window.min_width;
  opts.window.min_height = context->window.min_height;
  opts.window.icon = context->default_window_icon;
  opts.assets = [assets](const std::string& path) {
    auto served = serve_asset(assets, path);
    return platform::gtk::AssetReply{.status = served.status,
                                     .mime = std::move(served.mime),
                                     .body = std::move(served.body),
                                     .csp = std::move(served.csp)};
  };
  opts.app_data_dir = app_data;
  opts.resource_dir = resource_dir;
  opts.runtime_dir = runtime;

  auto built = platform::gtk::GtkShell::create(std::move(opts));
  if (!built) fail_build(built.error());
  auto& gtk = **built;

  static App* app_storage = nullptr;
  app_storage = new App{.shell = gtk, .autostart = exe ? &autostart : nullptr, .context = &*context, .state = {},
                        .tray_available = {false}};
  App& app = *app_storage;
  set_current_app(&app);
  platform::set_desktop({.shell = &gtk, .tray_available = &app.tray_available});
  gtk.set_invoke_handler(g_invoke_handler);
  if (guard)
    guard->listen([&app](std::vector<std::string> args, std::string cwd) {
      app.shell.post([&app, args = std::move(args), cwd = std::move(cwd)] { on_second_instance(app, args, cwd); });
    });

  int code = gtk.run([&app] {
    on_run_event(app, RunEvent::Ready);
    if (auto r = setup_app(app); !r)
      panic(fmt::format("Failed to setup app: error encountered during setup hook: {}", r.error()));
  });
  on_run_event(app, RunEvent::ExitRequested);
  on_run_event(app, RunEvent::Exit);
  core::log_info("app_lib", "exiting with code {}", code);
  end_process(code);
}

}  // namespace shell
