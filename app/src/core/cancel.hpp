// A shared cancel request for long waits: copies share one flag, and every
// wait in core that takes one returns early once it is set.
#pragma once

#include <stop_token>

namespace core {

class CancelFlag {
 public:
  CancelFlag() = default;

  // Sets the flag and wakes every wait that watches it. Idempotent.
  void cancel() noexcept { source_.request_stop(); }
  bool cancelled() const noexcept { return source_.stop_requested(); }

  // For waits on std::condition_variable_any.
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace core
