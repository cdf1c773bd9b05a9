/*
 * Answers each page call exactly once from any thread: copies of a Responder share one State,
 * whose atomic flag lets only the first resolve or reject reach deliver, and whose destructor
 * rejects the call when the last copy goes unanswered.
 */
#include "platform/invoke.hpp"

#include <atomic>

namespace platform {

struct Responder::State {
  std::string cmd;
  Deliver deliver;
  std::atomic<bool> answered{false};

  void settle(bool ok, nlohmann::ordered_json value) {
    // exchange sets the flag and returns its old value, so a second or racing answer returns here
    // without delivering.
    if (answered.exchange(true)) return;
    deliver(ok, std::move(value));
  }
  // A command that drops its request without answering must not leave the
  // page waiting forever.
  ~State() {
    if (!answered.exchange(true))
      deliver(false, nlohmann::ordered_json("command " + cmd + " ended without an answer"));
  }
};

Responder::Responder(std::string cmd, Deliver deliver)
    : state_(std::make_shared<State>()) {
  state_->cmd = std::move(cmd);
  state_->deliver = std::move(deliver);
}

void Responder::resolve(nlohmann::ordered_json value) const { state_->settle(true, std::move(value)); }
void Responder::reject(nlohmann::ordered_json error) const { state_->settle(false, std::move(error)); }
bool Responder::answered() const { return state_->answered.load(); }

}  // namespace platform
