#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "core/logger.hpp"
#include "shell/host.hpp"
#include "shell/panic.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "shell/tray_window.hpp"
#include "update/program_files.hpp"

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

[[noreturn]] void fail_build(const std::string& error) {
  show_startup_error(error);
  end_process(1);
}

// What the steps of a start hand on to each other.
struct Start {
  std::optional<fs::path> exe;
  fs::path resource_dir;
  std::optional<AppContext> context;
  std::string product_folder;  // the product name, or "Launcher"
};

// Whether this start keeps running, and how to reach the one that does.
struct Instance {
  std::expected<host::InstanceClaim, host::InstanceError> claim;
  bool keeps_running() const { return !claim || claim->guard; }
};

// Before anything opens a file or a socket.
void prepare_process() {
  fill_standard_descriptors();
  // A peer that closes a socket or pipe gives EPIPE on the write instead of
  // ending the launcher. Children get the default back when they are spawned.
  ignore_sigpipe();
  mark_main_thread();
}

Start build_context(const RunOptions& options) {
  Start start;
  start.exe = host::executable_path();
  start.resource_dir = start.exe ? start.exe->parent_path() : fs::current_path();
  AssetSet assets(options.assets ? *options.assets : embedded_assets());
  run_on_big_stack([&] { start.context.emplace(build_app_context(assets, start.resource_dir)); });
  start.context->window.start_page = options.start_page;
  start.product_folder = start.context->product_name.value_or("Launcher");
  return start;
}

// The first step of a start: an update cut off midway is finished or undone
// before anything reads a file it may have moved (the configuration, the
// icons). The folder is the program's own; what was done is logged once the
// log is open.
std::vector<update::TidyNote> settle_update() {
  const bool replaced = update::wait_for_replaced_program();
  return update::tidy_after_update(update::running_executable(), replaced);
}

// Ahead of the log: only the instance that keeps running may rotate it.
Instance claim_instance(const Start& start) { return {host::claim_single_instance(start.context->identifier)}; }

void open_log(const Start& start, const Instance& instance) {
  open_log_file(host::log_base_dirs(), start.product_folder, instance.keeps_running());
}

void log_start_line(const Start& start) {
  const AppContext& c = *start.context;
  core::log_info("app_lib", "{}", start_line(c.product_name, c.version, build_revision(), host::kOsName, "x86_64", start.exe));
  for (const auto& w : c.warnings) core::log_warn("app_lib", "{}", w);
}

// A second start hands over and ends here with code 0. The guard is a
// convenience: without one the launcher still starts.
std::unique_ptr<host::InstanceGuard> keep_or_hand_over(Instance instance) {
  using Kind = host::InstanceError::Kind;
  if (!instance.claim) {
    core::log_warn("app_lib", "single-instance guard unavailable ({}); a second start will not be detected",
                   instance.claim.error().text);
    return nullptr;
  }
  auto& claim = *instance.claim;
  if (!claim.note.empty()) core::log_info("app_lib", "{}", claim.note);
  if (claim.guard) return std::move(claim.guard);
  std::error_code ec;
  auto handed = claim.hand_over(host::command_line_args(), fs::current_path(ec).string());
  if (handed) {
    core::log_info("app_lib", "another instance is running; handed the start over to it");
    end_process(0);
  }
  if (handed.error().kind == Kind::NoAnswer) fail_build("another instance is running but " + handed.error().text);
  core::log_warn("app_lib", "single-instance guard unavailable ({}); a second start will not be detected",
                 handed.error().text);
  return nullptr;
}

platform::HostOptions shell_options(const Start& start) {
  const AppContext& c = *start.context;
  platform::HostOptions opts;
  host::set_asset_origin(opts);
  opts.start_path = c.window.start_page;
  opts.dev_url = c.dev_url;
  opts.window.title = c.window.title;
  opts.window.width = c.window.width;
  opts.window.height = c.window.height;
  opts.window.min_width = c.window.min_width;
  opts.window.min_height = c.window.min_height;
  opts.window.icon = c.default_window_icon;
  opts.assets = [assets = c.assets](const std::string& path) {
    auto served = serve_asset(assets, path);
    return platform::AssetReply{.status = served.status,
                                .mime = std::move(served.mime),
                                .body = std::move(served.body),
                                .csp = std::move(served.csp)};
  };
  opts.app_data_dir = host::app_data_dir(c.identifier);
  opts.resource_dir = start.resource_dir;
  opts.runtime_dir = host::runtime_dir(c.identifier);
  return opts;
}

// Fails with the start-up error dialog and exit code 1.
std::unique_ptr<platform::WindowHost> build_shell(const Start& start) {
  auto built = host::create_window_host(shell_options(start));
  if (!built) fail_build(built.error());
  return std::move(*built);
}

// Later starts are answered from the moment this one holds the claim: the
// window may take a while to come up (a slow display, a busy disk), and a
// start left waiting for it would give up with an error. Those that arrive
// before setup is done are shown once it is.
class LaterStarts {
 public:
  void listen(host::InstanceGuard& guard) {
    guard.listen([this](std::vector<std::string> args, std::string cwd) { arrived(std::move(args), std::move(cwd)); });
  }

  void attach(App& app) {
    std::lock_guard lock(mu_);
    app_ = &app;
    for (auto& [args, cwd] : waiting_) deliver(app, std::move(args), std::move(cwd));
    waiting_.clear();
  }

 private:
  void arrived(std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mu_);
    if (app_)
      deliver(*app_, std::move(args), std::move(cwd));
    else
      waiting_.emplace_back(std::move(args), std::move(cwd));
  }

  static void deliver(App& app, std::vector<std::string> args, std::string cwd) {
    app.shell.post([&app, args = std::move(args), cwd = std::move(cwd)] { on_second_instance(app, args, cwd); });
  }

  std::mutex mu_;
  App* app_ = nullptr;
  std::vector<std::pair<std::vector<std::string>, std::string>> waiting_;
};

// The application's hooks: the page's commands.
void attach_app(App& app, platform::WindowHost& gtk) {
  set_current_app(&app);
  platform::set_desktop({.shell = &gtk, .tray_available = &app.tray_available});
  gtk.set_invoke_handler(g_invoke_handler);
}

// The configuration is the player's to edit: a file that cannot be read is
// a start-up error naming it, before any window, and no crash of the
// launcher's (nothing is left for the next start to report).
LauncherSettings load_settings(const Start& start) {
  auto settings = read_launcher_settings(start.resource_dir);
  if (!settings) fail_build(settings.error());
  return std::move(*settings);
}

[[noreturn]] void run_event_loop(App& app, platform::WindowHost& gtk, LaterStarts& later, LauncherSettings settings) {
  SetupSteps steps;
  steps.load_settings = [settings = std::move(settings)](App&) -> std::expected<LauncherSettings, std::string> {
    return settings;
  };
  int code = gtk.run([&app, &later, &steps] {
    on_run_event(app, RunEvent::Ready);
    if (auto r = setup_app(app, steps); !r)
      panic(fmt::format("Failed to setup app: error encountered during setup hook: {}", r.error()));
    // Like every other event, a later start is handled once setup is done.
    later.attach(app);
  });
  on_run_event(app, RunEvent::ExitRequested);
  on_run_event(app, RunEvent::Exit);
  // The window is gone by now; the dialog says why, and the process ends.
  if (auto failed = gtk.start_failure()) fail_build(*failed);
  core::log_info("app_lib", "exiting with code {}", code);
  end_process(code);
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

void ignore_sigpipe() { core::fd_io::ignore_broken_pipe(); }

void fill_standard_descriptors() { core::fd_io::fill_standard_descriptors(); }

void run(const RunOptions& options) {
  prepare_process();
  const auto settled = settle_update();
  Start start = build_context(options);
  store_product_name(start.context->product_name);
  Instance instance = claim_instance(start);
  open_log(start, instance);
  install_panic_hook();  // the logger is the process's from the start
  log_start_line(start);
  update::log_tidy_notes(settled);
  auto guard = keep_or_hand_over(std::move(instance));
  // Lives as long as the process, like the guard's listener.
  static LaterStarts later;
  if (guard) later.listen(*guard);

  LauncherSettings settings = load_settings(start);
  auto autostart = host::make_autostart(start.context->identifier, start.product_folder, start.exe.value_or(fs::path()));
  auto gtk = build_shell(start);
  // Lives as long as the process: run() never returns.
  App app{.shell = *gtk, .autostart = start.exe ? autostart.get() : nullptr, .context = &*start.context, .state = {},
          .tray_available = {false}};
  attach_app(app, *gtk);
  run_event_loop(app, *gtk, later, std::move(settings));
}

}  // namespace shell
