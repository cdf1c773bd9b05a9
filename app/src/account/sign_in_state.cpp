#include "account/sign_in_state.hpp"

#include <utility>

namespace account {

core::CancelFlag renew_cancel_flag(SignInState& state) {
  core::CancelFlag fresh;
  std::optional<core::CancelFlag> previous;
  {
    std::lock_guard lock(state.cancel_mu);
    previous = std::exchange(state.cancel, fresh);
  }
  // Outside the lock: cancelling wakes the earlier sign-in's wait.
  if (previous) previous->cancel();
  return fresh;
}

}  // namespace account
