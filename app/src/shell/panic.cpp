/*
 * Routes fatal failures to one reporting path that ends the process. panic() and the terminate
 * handler both reach panic_at, which logs the text, leaves it in pending-crash.txt under the
 * folder stored by setup, writes it to standard error and, on the thread marked by
 * mark_main_thread, shows the blocking start-up dialog before aborting. install_panic_hook
 * connects std::terminate and core's panic handler to this path.
 */
#include "shell/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "core/logger.hpp"
#include "core/panic.hpp"
#include "shell/host.hpp"
#include "shell/startup.hpp"

namespace shell {
namespace fs = std::filesystem;

namespace {

// Set after g_main_id is written and read before it, so a reader that sees true also sees the
// stored id.
std::atomic<bool> g_have_main{false};
std::thread::id g_main_id;

std::mutex g_dir_mu;
std::optional<fs::path> g_app_data_dir;

std::mutex g_panic_mu;
// Per thread, so a second panicking thread waits on g_panic_mu rather than aborting at once.
thread_local bool t_in_panic = false;

void write_stderr(std::string_view s) {
  // Retries partial writes; stops silently on an error or a zero-byte write, as nothing further
  // can report it.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void panic_at(std::string_view message, std::string_view place) {
  // A failure inside the panic path itself must not loop.
  if (t_in_panic) std::abort();
  t_in_panic = true;
  // Concurrent panics are reported one at a time; the first one ends the process.
  std::lock_guard lock(g_panic_mu);

  std::string text = panic_text(message, place);
  core::log_error("app_lib::report", "{}", text);
  // Skipped when no folder was stored, as for a panic before setup.
  if (auto dir = stored_app_data_dir()) write_pending_crash(*dir, text);
  write_stderr(fmt::format("thread panicked at {}:\n{}\n", place, message));
  // Only the marked thread shows the dialog; any other thread aborts right after standard error.
  if (on_main_thread()) show_startup_error(text);
  std::abort();
}

void on_terminate() {
  std::string message = "terminate called without an active exception";
  // Rethrowing is the only way to read the escaped exception's message inside the terminate
  // handler.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = fmt::format("uncaught exception: {}", ex.what());
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  }
  panic_at(message, kUnknownPlace);
}

// Source paths relative to the source tree: the build machine's folders mean
// nothing to a user and would only travel along in crash reports.
std::string_view source_relative(std::string_view file) {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "app/src/shell/panic.cpp";
  // If this file does not end in the expected tail, paths pass through unchanged. With __FILE__
  // "/b/app/src/shell/panic.cpp", root is "/b/" and "/b/core/x.cpp" becomes "core/x.cpp".
  if (self.ends_with(tail)) {
    std::string_view root = self.substr(0, self.size() - tail.size());
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  }
  return file;
}

}  // namespace

void panic(std::string_view message, std::source_location where) { panic_at(message, panic_place(where)); }

void install_panic_hook() {
  std::set_terminate(on_terminate);
  core::set_panic_handler([](std::string message, std::source_location where) { panic(message, where); });
}

void mark_main_thread() {
  g_main_id = std::this_thread::get_id();
  g_have_main = true;
}

bool on_main_thread() { return g_have_main && std::this_thread::get_id() == g_main_id; }

void store_app_data_dir(const fs::path& dir) {
  std::lock_guard lock(g_dir_mu);
  // The first stored folder wins; later calls are ignored.
  if (!g_app_data_dir) g_app_data_dir = dir;
}

std::optional<fs::path> stored_app_data_dir() {
  std::lock_guard lock(g_dir_mu);
  return g_app_data_dir;
}

std::string panic_place(const std::source_location& where) {
  return fmt::format("{}:{}:{}", source_relative(where.file_name()), where.line(), where.column());
}

std::string panic_text(std::string_view message, std::string_view place) {
  std::string text = fmt::format("panic: {}", place);
  if (!message.empty()) text += fmt::format("\n{}", message);
  return text;
}

StartupErrorDialog startup_error_dialog(std::string_view product, std::string_view error,
                                        const std::optional<fs::path>& log_path) {
  // No guessing from the words of the error: the window host says itself
  // when the WebView2 Runtime is missing, and every other failure keeps its
  // own cause.
  std::string log_note = log_path ? fmt::format("A log was saved to:\n{}", log_path->string())
                                  : std::string("No log file could be written.");
  return {fmt::format("{} - startup error", product),
          fmt::format("{} could not start.\n\n{}\n\n{}\n\nPlease send a screenshot of this message and that file to "
                      "support.",
                      product, error, log_note)};
}

void show_startup_error(std::string_view error) {
  core::log_error("app_lib::startup", "fatal startup error: {}", error);
  auto d = startup_error_dialog(product_name(), error, core::log_file_path());
  host::show_error_dialog(d.caption, d.text);
}

void write_pending_crash(const fs::path& dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  fs::path path = dir / "pending-crash.txt";
  fs::path tmp = dir / "pending-crash.txt.tmp";
  // Writing a temporary then renaming leaves either the old file or the complete new one, never a
  // partial write.
  int fd = core::fd_io::create_private(tmp);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The flush runs even after a short write; its result is combined only after it has run.
  ok = core::fd_io::flush_to_disk(fd) && ok;
  ::close(fd);
  // On any failure the temporary is removed and an older pending-crash.txt stays as it was.
  if (ok)
    fs::rename(tmp, path, ec);
  else
    fs::remove(tmp, ec);
}

}  // namespace shell
