// The running application as the shell's handlers see it.
#pragma once

#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "shell/app_context.hpp"
#include "shell/managed_state.hpp"

namespace shell {

struct App {
  platform::Shell& shell;
  platform::Autostart* autostart = nullptr;
  const AppContext* context = nullptr;
  ManagedState state;
  std::atomic<bool> tray_available{false};
};

// The identifier that names the application's stored entries; the built-in
// one before its description is built.
inline std::string app_identifier(const App& app) {
  return app.context ? app.context->identifier : std::string(kIdentifier);
}

// The application of this process once run() has built it, else nullptr.
App* current_app();
void set_current_app(App* app);

// Sends an event to the page's listeners; callable from any thread. Before
// the application exists the event is dropped.
void emit_event(const std::string& name, nlohmann::ordered_json payload);

}  // namespace shell
