// The one door from the page to the back end: a command name with named JSON
// arguments in, one JSON answer (or an error) out. Each command is declared
// once with its run mode, its arguments, the shared state it takes and the
// kind of error it answers; the dispatcher decodes everything the command
// declares, in order, before the body runs, so a body never sees a missing
// or mistyped argument.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "core/json_node.hpp"
#include "platform/invoke.hpp"
#include "shell/app.hpp"

namespace commands {

enum class RunMode { Inline, Task };
// Text: the error is a JSON string. ApiError: the account API's error object.
// None: the body never fails once its arguments are decoded.
enum class ErrorKind { Text, ApiError, None };

// A piece of shared state a command takes from the managed state by type.
struct SharedSpec {
  std::string_view name;  // the parameter name ("config", "state", ...)
  std::type_index type;
  std::function<std::shared_ptr<void>(const shell::ManagedState&)> resolve;
};

template <class T>
SharedSpec shared(std::string_view name) {
  return {name, std::type_index(typeid(T)),
          [](const shell::ManagedState& m) -> std::shared_ptr<void> { return m.try_get<T>(); }};
}

// A failed command: a JSON string for text errors, the ApiError object otherwise.
struct Failure {
  nlohmann::ordered_json value;
};

using Outcome = std::expected<nlohmann::ordered_json, Failure>;

inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{nlohmann::ordered_json(std::move(text))});
}

inline constexpr std::string_view kUnavailable = "not available in this build";

class Call;
struct Command;
using Body = std::function<Outcome(Call&)>;
Outcome invoke_now(shell::App& app, const Command& command, core::json::Node args);

struct Command {
  std::string_view name;
  RunMode run = RunMode::Inline;
  std::vector<ArgSpec> args;  // in decoding order
  std::vector<SharedSpec> shared;
  ErrorKind error = ErrorKind::Text;
  Body body;
};

// What a body gets: the application, its decoded arguments and its shared state.
class Call {
 public:
  Call(shell::App& app, const Command& command) : app_(app), command_(command) {}

  shell::App& app() const { return app_; }
  std::string_view name() const { return command_.name; }

  // The decoded value of a declared argument; asking for an undeclared key
  // or the wrong type is a programming error and panics.
  template <class T>
  const T& arg(std::string_view key) const {
    const ArgValue& v = value(key);
    if (const T* p = std::get_if<T>(&v)) return *p;
    bad_access(key);
  }
  // For the one optional argument: none when absent or null.
  std::optional<std::string> optional_string(std::string_view key) const;

  template <class T>
  T& state(std::string_view name) const {
    for (const auto& [spec, ptr] : shared_)
      if (spec->name == name && spec->type == std::type_index(typeid(T))) return *static_cast<T*>(ptr.get());
    bad_access(name);
  }

 private:
  friend Outcome invoke_now(shell::App& app, const Command& command, core::json::Node args);
  const ArgValue& value(std::string_view key) const;
  [[noreturn]] void bad_access(std::string_view what) const;

  shell::App& app_;
  const Command& command_;
  std::vector<std::pair<std::string_view, ArgValue>> args_;
  std::vector<std::pair<const SharedSpec*, std::shared_ptr<void>>> shared_;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Command> commands);

  // True when the name is one of the commands: the request has then been
  // answered, or handed to a task that will answer it. False leaves the
  // responder untouched for the caller to reject.
  bool dispatch(shell::App& app, platform::InvokeRequest request) const;
  // The same with arguments as a parsed tree, which keeps repeated keys.
  bool dispatch(shell::App& app, std::string name, const core::json::Node& args,
                platform::Responder responder) const;

  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  // Decodes, runs and answers; on the calling thread.
  void run(shell::App& app, const Command& command, core::json::Node args,
           const platform::Responder& responder) const;

  std::vector<Command> commands_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
};

// Runs the whole command and gives its answer: the value, or the failure
// (decoding failures included). Used by run() and by tests that do not need
// a responder.
Outcome invoke_now(shell::App& app, const Command& command, core::json::Node args);

// The rejection text for a missing, mistyped or invalid argument.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

}  // namespace commands
