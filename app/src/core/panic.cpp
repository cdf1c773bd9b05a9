/*
 * Keeps one process-wide panic handler behind a mutex. set_panic_handler swaps it out, and panic
 * copies it under the lock and calls the copy after the lock is released, so a handler may replace
 * the handler without deadlocking. With no handler set, the place and message go to stderr and the
 * process aborts.
 */
#include "core/panic.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace core {
namespace {

std::mutex g_mu;
PanicHandler g_handler;

void default_panic(const std::string& message, const std::source_location& where) {
  std::string line = fmt::format("panic: {}:{}:{}\n{}\n", where.file_name(), where.line(), where.column(), message);
  std::string_view rest = line;
  // write may take only part of the text, so the loop resumes at the rest; on an error it stops,
  // and the abort still follows.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::abort();
}

}  // namespace

PanicHandler set_panic_handler(PanicHandler handler) {
  std::lock_guard lock(g_mu);
  PanicHandler old = std::move(g_handler);
  g_handler = std::move(handler);
  return old;
}

void panic(std::string message, std::source_location where) {
  PanicHandler handler;
  {
    std::lock_guard lock(g_mu);
    handler = g_handler;
  }
  if (!handler) default_panic(message, where);
  handler(std::move(message), where);
}

std::string current_exception_text() {
  try {
    // A bare throw rethrows the exception in flight; the language calls std::terminate when none
    // is active, hence catch blocks only.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace core
