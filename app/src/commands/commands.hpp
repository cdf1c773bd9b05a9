// The launcher's 53 commands and the handler the shell calls for every
// request from the page.
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "platform/invoke.hpp"

namespace commands {

// Every command, in the order of the command table.
std::vector<Command> build_commands(Services services = default_services());

// The process-wide dispatcher over build_commands().
const Dispatcher& launcher_dispatcher();

// The shell's invoke handler: serves the request for the running
// application. False (the request untouched) for a name that is not a
// command, or before the application exists.
bool dispatch_invoke(platform::InvokeRequest request);

}  // namespace commands
