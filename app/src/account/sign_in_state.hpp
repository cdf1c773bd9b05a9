// Sign-ins in flight: the cancel flag of the most recent one (a new sign-in
// cancels the browser wait of the one before) and how many are between their
// browser step and their end, which the update idle test reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/cancel.hpp"

namespace account {

struct SignInState {
  std::mutex cancel_mu;  // held only to swap the flag
  std::optional<core::CancelFlag> cancel;
  std::atomic<std::uint32_t> waiting{0};
};

// Puts a fresh flag in place and sets the one it replaces.
core::CancelFlag renew_cancel_flag(SignInState& state);

// Counts one sign-in as waiting for as long as it lives, whichever way the
// sign-in ends (an early return, an exception, a dropped task).
class SignInWaiting {
 public:
  explicit SignInWaiting(SignInState& state) : state_(&state) { state_->waiting.fetch_add(1); }
  SignInWaiting(const SignInWaiting&) = delete;
  SignInWaiting& operator=(const SignInWaiting&) = delete;
  ~SignInWaiting() { state_->waiting.fetch_sub(1); }

 private:
  SignInState* state_;
};

}  // namespace account
