// One running launcher per user: the first start holds a lock file and
// listens on a Unix socket beside it; a later start passes its arguments and
// working folder through the socket and ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;  // set when this process is the first
  bool handed_over = false;              // set when a running instance took the start
};

// `dir` is created (mode 0700) when missing. Fails when another instance holds
// the lock but does not answer within `handover_timeout`.
std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& cwd,
    std::chrono::milliseconds handover_timeout = std::chrono::seconds(5));

}  // namespace platform::gtk
