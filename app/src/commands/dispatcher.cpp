/*
 * Takes a command name with JSON arguments, resolves the command's shared state, decodes its
 * declared arguments and runs its body, answering through the responder. Dispatcher maps names to
 * Command entries. It runs Inline commands on the caller's thread and hands Task commands to a
 * detached task. Both paths meet in run(), which calls invoke_now and then answer. Call carries
 * the decoded arguments and the resolved state to the body; its accessors panic on anything the
 * command did not declare.
 */
#include "commands/dispatcher.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/panic.hpp"
#include "core/task.hpp"

namespace commands {
namespace json = core::json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::commands";

// Error texts must read the same whether the arguments came as text (with
// positions) or as an already parsed value (without).
void forget_positions(json::Node& node) {
  // Clears the positions recursively, covering array items, object member keys and member values.
  node.begin = {};
  node.end = {};
  for (auto& item : node.items) forget_positions(item);
  for (auto& m : node.members) {
    m.key_begin = {};
    m.key_end = {};
    forget_positions(m.value);
  }
}

void answer(const platform::Responder& responder, Outcome outcome) {
  if (!outcome) {
    // A failure's value goes out as it is: a string for text errors, an object for ApiError.
    responder.reject(std::move(outcome.error().value));
    return;
  }
  try {
    // Strict, so a value the page could not read becomes an error here
    // rather than a garbled answer.
    (void)outcome->dump();
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's dump throws under its default strict error handling, for example on a string that
    // is not valid UTF-8, so such a value is rejected here.
    responder.reject(std::string(e.what()));
    return;
  }
  responder.resolve(std::move(*outcome));
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::optional<std::string> Call::optional_string(std::string_view key) const {
  const ArgValue& v = value(key);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  // Any other stored alternative means the command declared the key with another type.
  bad_access(key);
}

const ArgValue& Call::value(std::string_view key) const {
  // A linear scan over the declared arguments, which number at most a few per command.
  for (const auto& [k, v] : args_)
    if (k == key) return v;
  bad_access(key);
}

void Call::bad_access(std::string_view what) const {
  core::panic(fmt::format("command {} used `{}`, which it does not declare with that type", command_.name, what));
  std::abort();  // a test's panic hook may return
}

Outcome invoke_now(shell::App& app, const Command& command, json::Node args) {
  Call call(app, command);
  // Shared state is resolved before the arguments are read, so an unregistered state is reported
  // even when the arguments are also wrong.
  for (const auto& spec : command.shared) {
    auto value = spec.resolve(app.state);
    if (!value)
      return fail(fmt::format("command `{}` needs the shared state `{}`, which was never registered", command.name,
                              spec.name));
    call.shared_.emplace_back(&spec, std::move(value));
  }

  if (args.kind != json::Kind::Object)
    return fail(fmt::format("the arguments of command `{}` must be an object", command.name));
  // Positions are dropped so that errors from text arguments and from parsed arguments read the
  // same.
  forget_positions(args);
  for (const auto& spec : command.args) {
    const json::Node* found = nullptr;
    for (const auto& m : args.members) {
      if (m.key != spec.key) continue;
      // The parsed tree keeps repeated keys, so {"token":"a","token":"b"} fails with "duplicate
      // field `token`" instead of keeping one of them.
      if (found) return fail(invalid_args_text(command.name, spec.key, fmt::format("duplicate field `{}`", spec.key)));
      found = &m.value;
    }
    if (!found) {
      // Only OptionalString may be absent; every other type is required.
      if (!arg_optional(spec.type))
        return fail(invalid_args_text(command.name, spec.key,
                                      fmt::format("command {} missing required key {}", command.name, spec.key)));
      call.args_.emplace_back(spec.key, std::monostate{});
      continue;
    }
    // The slot is appended before decoding, so args_ stays in declaration order and decode_arg
    // writes straight into it.
    auto& slot = call.args_.emplace_back(spec.key, std::monostate{}).second;
    if (auto decoded = decode_arg(spec.type, *found, slot); !decoded)
      return fail(invalid_args_text(command.name, spec.key, decoded.error()));
  }
  return command.body(call);
}

Dispatcher::Dispatcher(std::vector<Command> commands) : commands_(std::move(commands)) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    // Both checks run once, at construction; a panic here stops a table with a missing body or a
    // reused name from ever serving.
    if (!commands_[i].body) core::panic(fmt::format("command {} has no body", commands_[i].name));
    // The map's keys are string_views of the commands' names, and the vector is not resized after
    // this loop, so the indices stay valid.
    if (!by_name_.emplace(commands_[i].name, i).second)
      core::panic(fmt::format("command {} is declared twice", commands_[i].name));
  }
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &commands_[it->second];
}

bool Dispatcher::dispatch(shell::App& app, platform::InvokeRequest request) const {
  const Command* command = find(request.cmd);
  if (!command) return false;
  auto node = json::to_node(request.args);
  // A known name with arguments that cannot be converted is answered with a rejection and still
  // returns true.
  if (!node) {
    request.responder.reject(fmt::format("invalid args for command `{}`: {}", command->name, node.error().text()));
    return true;
  }
  return dispatch(app, std::move(request.cmd), *node, std::move(request.responder));
}

bool Dispatcher::dispatch(shell::App& app, std::string name, const json::Node& args,
                          platform::Responder responder) const {
  const Command* command = find(name);
  if (!command) return false;
  if (command->run == RunMode::Inline) {
    run(app, *command, args, responder);
    return true;
  }
  try {
    // The task copies the arguments, the responder and the command pointer, but holds `app` and
    // `this` by reference, so both must outlive it.
    core::spawn_task(std::string(command->name),
                     [this, &app, command, args, responder] { run(app, *command, args, responder); })
        .detach();
  } catch (const std::system_error& e) {
    // A thread that cannot start is logged and the request rejected, so the page always gets an
    // answer.
    core::log_error(kLogTarget, "failed to start a task for {}: {}", command->name, e.what());
    responder.reject(fmt::format("failed to start a task for {}: {}", command->name, e.what()));
  }
  return true;
}

void Dispatcher::run(shell::App& app, const Command& command, json::Node args,
                     const platform::Responder& responder) const {
  answer(responder, invoke_now(app, command, std::move(args)));
}

}  // namespace commands
