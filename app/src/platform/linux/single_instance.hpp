// One running launcher per user: the first start holds a lock file and
// listens on a Unix socket beside it; a later start passes its arguments and
// working folder through the socket and ends. Where that folder cannot serve
// (it cannot be made, or the socket's path is longer than a Unix address
// allows) the socket lives in the abstract namespace instead, under a name
// made from the user and the folder, and holding that name is the lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance_message.hpp"

namespace platform::gtk {

class InstanceGuard {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  ~InstanceGuard();

  // Called on the guard's own thread for every later start.
  void listen(OnSecond on_second);

 private:
  friend struct InstanceGuardAccess;
  InstanceGuard(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  int lock_fd_;
  int listen_fd_;
};

// Where a running instance listens: a socket file, or a name in the abstract
// namespace.
struct InstanceAddress {
  std::string name;
  bool abstract = false;
};

struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;  // set when this process is the first
  InstanceAddress running;               // otherwise: where the running instance listens
  std::string note;                      // why the abstract namespace is used, when it is
};

using platform::InstanceError;

// Takes the claim, or finds the instance that holds it. `dir` is created
// (mode 0700) when missing.
std::expected<InstanceClaim, InstanceError> claim_single_instance(const std::filesystem::path& dir);

// Passes a second start's arguments and working folder to the running
// instance. Fails with NoAnswer when it does not take them within `timeout`.
std::expected<void, InstanceError> hand_over(const InstanceAddress& running, const std::vector<std::string>& args,
                                             const std::string& cwd,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace platform::gtk
