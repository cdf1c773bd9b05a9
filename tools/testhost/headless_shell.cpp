/*
 * Logs window and tray requests instead of drawing anything, hands emitted events to the listener
 * given at construction, and runs posted work on whichever thread calls run. post, exit and run
 * share mu_ and cv_. Only the first exit code is kept. run returns after the task that is running
 * when exit is asked for.
 */
#include "headless_shell.hpp"

#include <algorithm>

#include "core/logger.hpp"

namespace testhost {

namespace {
constexpr std::string_view kTarget = "testhost";
}

void HeadlessWindow::note(const char* what) { core::log_info(kTarget, "window: {}", what); }

void HeadlessWindow::destroy() {
  note("destroy");
  destroyed_ = true;
}

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> app_data_dir, std::filesystem::path resource_dir,
                             EventListener on_event)
    : app_data_dir_(std::move(app_data_dir)), resource_dir_(std::move(resource_dir)), on_event_(std::move(on_event)) {}

// Once destroy has been called, callers see no main window.
platform::Window* HeadlessShell::main_window() { return window_.destroyed() ? nullptr : &window_; }

std::expected<void, std::string> HeadlessShell::create_tray(platform::TraySpec spec) {
  core::log_info(kTarget, "tray: created {}", spec.id);
  trays_.push_back(spec.id);
  return {};
}

void HeadlessShell::set_tray_tooltip(const std::string& id, const std::string& text) {
  // A tooltip for an id that create_tray never recorded is ignored without a log line.
  if (std::find(trays_.begin(), trays_.end(), id) != trays_.end())
    core::log_info(kTarget, "tray: tooltip of {} is now \"{}\"", id, text);
}

// Removes every entry with this id; an unknown id leaves the list unchanged.
void HeadlessShell::remove_tray(const std::string& id) { std::erase(trays_, id); }

void HeadlessShell::emit_event(const std::string& name, nlohmann::ordered_json payload) {
  if (on_event_) on_event_(name, payload);
}

void HeadlessShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HeadlessShell::exit(int code) {
  std::lock_guard lock(mu_);
  if (!exit_code_) exit_code_ = code;
  cv_.notify_one();
}

int HeadlessShell::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      // Wakes for new work or for exit. If both are pending, the first queued task still runs once
      // before the check after it returns.
      cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
      // Reached only when exit was asked for while the queue was empty; for example, exit(3) on an
      // idle loop returns 3 here.
      if (queue_.empty()) return *exit_code_;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    std::lock_guard lock(mu_);
    // Work already queued when exit was asked for is dropped, as the window loop does.
    if (exit_code_) return *exit_code_;
  }
}

}  // namespace testhost
