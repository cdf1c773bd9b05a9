// The program's spine: build the context, claim the single instance, open
// the log, install the panic hook, write the start line, hand a second start
// over, build the window and hand the main thread to the event loop. run()
// never returns.
#pragma once

#include <string>

#include "platform/invoke.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"

namespace shell {

struct RunOptions {
  // Page of the embedded front end the window opens.
  std::string start_page = "/index.html";
  // Asset table to serve; the executable's own when null.
  const EmbeddedAssets* assets = nullptr;
};

// The command dispatcher's slot: every call from the page that is not an event
// command goes here, on the window thread. Set it before run().
void set_invoke_handler(platform::InvokeHandler handler);

[[noreturn]] void run(const RunOptions& options = {});

// Writes to a closed pipe or socket fail with EPIPE rather than killing the
// process; run() does this first.
void ignore_sigpipe();

// Opens /dev/null on whichever of 0, 1 and 2 is closed. Otherwise the next
// file opened takes that number: a log file as 2 would get every record
// twice, and library output would land in it. run() does this first.
void fill_standard_descriptors();

enum class RunEvent { Ready, ExitRequested, Exit };
void on_run_event(App& app, RunEvent event);

}  // namespace shell
