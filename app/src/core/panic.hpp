// The process-wide panic hook: where an unexpected exception or a broken
// invariant ends up. The shell installs the real path (log, pending-crash
// file, dialog, abort); until then the text is printed and the process aborts.
#pragma once

#include <functional>
#include <source_location>
#include <string>

namespace core {

// Gets the message and the place of the panic() call.
using PanicHandler = std::function<void(std::string message, std::source_location where)>;

// Replaces the handler; an empty function restores the default. Returns the
// previous handler so tests can put it back.
PanicHandler set_panic_handler(PanicHandler handler);

// Hands the text to the current handler. If the handler returns (a test
// hook), so does this call; the default handler never returns.
void panic(std::string message, std::source_location where = std::source_location::current());

// The text of the exception currently being handled, for use in catch blocks.
std::string current_exception_text();

// Runs a callback the system calls (GTK, a WebView2 handler): an exception
// must not cross the system's frames, so one that escapes is a panic.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
    panic("window callback threw: " + current_exception_text());
  }
}

}  // namespace core
