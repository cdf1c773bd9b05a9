// One running launcher per user: the first start holds a named mutex and
// serves a named pipe that only its own user may open; a later start passes
// its arguments and working folder through the pipe and ends. Both names are
// made from the application id, the user's SID and the logon session, so two
// users of one computer each get their own launcher.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instance_message.hpp"

namespace platform::win {

class InstanceGuard {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Called on the guard's own thread for every later start.
  void listen(OnSecond on_second);

 private:
  friend struct InstanceGuardAccess;
  InstanceGuard(void* mutex, void* pipe) : mutex_(mutex), pipe_(pipe) {}
  void* mutex_;
  void* pipe_;  // one instance of the pipe, serving one start at a time
  bool listening_ = false;
};

// Where a running instance listens: the pipe's name (\\.\pipe\...).
struct InstanceAddress {
  std::string name;
};

struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;  // set when this process is the first
  InstanceAddress running;               // otherwise: where the running instance listens
  std::string note;                      // kept for the same shape as the other systems; empty here
};

using platform::InstanceError;

// Takes the claim for `app_id`, or finds the instance that holds it.
std::expected<InstanceClaim, InstanceError> claim_single_instance(std::string_view app_id);

// Hands this process's right to bring a window to the front on to the
// running instance (by its process id). Windows gives that right to the
// start the user just made, not to a launcher waiting in the tray, whose
// window would otherwise only flash in the taskbar.
using GrantForeground = std::function<void(unsigned long process_id)>;
void allow_foreground(unsigned long process_id);

// Passes a second start's arguments and working folder to the running
// instance, first granting it the front (`grant`). Fails with NoAnswer when
// it does not take them within `timeout`.
std::expected<void, InstanceError> hand_over(const InstanceAddress& running, const std::vector<std::string>& args,
                                             const std::string& cwd,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                             const GrantForeground& grant = allow_foreground);

}  // namespace platform::win
