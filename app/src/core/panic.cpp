#include "core/panic.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>

namespace core {
namespace {

std::mutex g_mu;
PanicHandler g_handler;

void default_panic(const std::string& message) {
  std::string line = "panic: " + message + "\n";
  std::string_view rest = line;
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

void panic(std::string message) {
  PanicHandler handler;
  {
    std::lock_guard lock(g_mu);
    handler = g_handler;
  }
  if (!handler) default_panic(message);
  handler(std::move(message));
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace core
