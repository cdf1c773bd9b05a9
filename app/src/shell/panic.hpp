// The one path for fatal failures: panic(), std::terminate (an exception that
// escaped a thread or a GTK callback) and a failed setup all end here. The
// panic is logged, its text is left in "pending-crash.txt" for the next
// start, the start-up error dialog is shown when it happened on the main
// thread, and the process aborts.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace shell {

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Installs the terminate handler that routes into panic().
void install_panic_hook();

// Marks the calling thread as the one that runs the window loop.
void mark_main_thread();
bool on_main_thread();

// The application data folder, stored once by setup; the panic path reads it.
void store_app_data_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> stored_app_data_dir();

// Where a panic happened: "<file>:<line>:<column>", the file relative to the
// source tree; kUnknownPlace for a failure that names no place (std::terminate).
std::string panic_place(const std::source_location& where);
inline constexpr std::string_view kUnknownPlace = "<unknown>";

// "panic: <place>" and, when there is one, a line feed and the message.
std::string panic_text(std::string_view message, std::string_view place);

// Logs "fatal startup error: <text>" and shows the dialog until it is closed.
void show_startup_error(std::string_view error);

struct StartupErrorDialog {
  std::string caption;
  std::string text;
};
StartupErrorDialog startup_error_dialog(std::string_view product, std::string_view error,
                                        const std::optional<std::filesystem::path>& log_path);

// Writes the text to "pending-crash.txt" in `dir` (created when missing),
// replacing an older file. Failures are ignored.
void write_pending_crash(const std::filesystem::path& dir, std::string_view text);

}  // namespace shell
