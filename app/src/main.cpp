/*
 * Sets the command dispatcher for page calls before the shell starts running.
 */
#include "commands/commands.hpp"
#include "shell/run.hpp"

int main() {
  shell::set_invoke_handler(commands::dispatch_invoke);
  shell::run();
}
