// The process-wide panic hook: where an unexpected exception or a broken
// invariant ends up. The shell installs the real path (log, pending-crash
// file, dialog, abort); until then the text is printed and the process aborts.
#pragma once

#include <functional>
#include <string>

namespace core {

using PanicHandler = std::function<void(std::string)>;

// Replaces the handler; an empty function restores the default. Returns the
// previous handler so tests can put it back.
PanicHandler set_panic_handler(PanicHandler handler);

// Hands the text to the current handler. If the handler returns (a test
// hook), so does this call; the default handler never returns.
void panic(std::string message);

// The text of the exception currently being handled, for use in catch blocks.
std::string current_exception_text();

}  // namespace core
