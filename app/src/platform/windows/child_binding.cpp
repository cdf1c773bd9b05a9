#include "platform/child_binding.hpp"

#include "core/logger.hpp"

namespace platform {

// Not bound yet on Windows: the job object comes with the Windows platform
// layer. Until then a bound child may outlive a crashed launcher.
std::optional<ChildBinding> create_kill_on_close_job() {
  static const bool logged = [] {
    core::log_warn("app_lib::child_binding", "kill-on-close binding is not available on this system");
    return true;
  }();
  (void)logged;
  return std::nullopt;
}

void assign_to_kill_on_close_job(std::uint32_t) { (void)create_kill_on_close_job(); }

}  // namespace platform
