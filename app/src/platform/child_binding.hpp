// Children that must not outlive the launcher (the tunnel's core, the NeoForge
// installer), however the launcher ends: normal exit, crash or a kill from
// outside. The game is never bound: a running game outlives the launcher.
//
// On Linux a small watchdog process, forked once, holds a descriptor of each
// bound child (a pidfd, immune to pid reuse) and the other end of a socket
// that only the launcher holds. When the launcher ends, for whatever reason,
// the socket closes and the watchdog kills every bound child that still
// runs, with its process group, then exits.
//
// On Windows the binding is a job object that kills its processes when its
// last handle closes, which the system does when the launcher ends. A child
// started with kill_on_drop in a process group of its own already sits in
// such a job (core::spawn makes it) and is left there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform {

struct ChildBinding {
#ifdef _WIN32
  void* job = nullptr;  // the job object's handle; never closed
#else
  int socket_fd = -1;   // the launcher's end; never closed
  pid_t watchdog = -1;  // the watchdog process
#endif
  bool operator==(const ChildBinding&) const = default;
};

// Made on the first call; every later call, from any thread, gives the same
// result, also when the first attempt failed (logged once, not retried).
std::optional<ChildBinding> create_kill_on_close_job();

// Binds a running child; without a binding nothing happens. Failures are
// logged and leave the child unbound.
void assign_to_kill_on_close_job(std::uint32_t pid);

}  // namespace platform
