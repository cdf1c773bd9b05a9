/*
 * Binds child processes to the launcher's life: a forked watchdog process holds the other end of a
 * SOCK_SEQPACKET socket pair and kills every child it was told about once that socket reaches
 * end-of-file. create_kill_on_close_job starts the watchdog once per process.
 * assign_to_kill_on_close_job opens a pidfd for a child and sends it, with the pid as the message
 * body, over the socket. The watchdog keeps the pidfds in a fixed array, so it allocates nothing
 * after the fork. When recvmsg returns 0 or fails, it signals each bound child and the child's
 * process group.
 */
#include "platform/child_binding.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/logger.hpp"

namespace platform {

namespace {

constexpr const char* kLog = "app_lib::child_binding";
// At most 256 children are held at once; when the table is full, ended children are dropped first,
// and a child that still finds no room is not bound.
constexpr int kMaxBound = 256;

// Thin wrappers over the raw system calls; both return -1 with errno set on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Bound {
  int pidfd;
  pid_t pid;
};

void kill_bound(const Bound& b) {
  // Alive means its pid (and group) still name it, so the group kill cannot
  // hit a stranger.
  if (pidfd_signal(b.pidfd, 0) != 0) return;
  // The group is killed only when the child leads it, so processes it started in its own group die
  // with it; the child is then killed through its pidfd in case it leads no group.
  if (::getpgid(b.pid) == b.pid) ::kill(-b.pid, SIGKILL);
  pidfd_signal(b.pidfd, SIGKILL);
}

// The watchdog: runs in a child forked from a threaded process, so only
// system calls from here on (no allocation, no locks, no logging).
[[noreturn]] void watchdog(int sock) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP}) ::sigaction(sig, &ignore, nullptr);
  ::setpgid(0, 0);  // out of the terminal's group: a Ctrl-C must reach the launcher only
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0)
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  // Nothing of the launcher's stays open here but the socket.
  if (sock > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(sock - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0u, 0u);

  // A stack array, because nothing may allocate after the fork.
  Bound bound[kMaxBound];
  int count = 0;
  for (;;) {
    std::int32_t pid = 0;
    iovec io{&pid, sizeof pid};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // recvmsg returns 0 once every copy of the other end is closed.
    if (n <= 0) break;  // the launcher is gone
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // A message that carries no descriptor binds nothing.
    if (!c || c->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    // Example: 256 entries of which 10 have ended leaves 246, and the new child becomes the 247th.
    if (count == kMaxBound) {  // make room: forget children that have ended
      int kept = 0;
      for (int i = 0; i < count; ++i) {
        if (pidfd_signal(bound[i].pidfd, 0) == 0)
          bound[kept++] = bound[i];
        else
          ::close(bound[i].pidfd);
      }
      count = kept;
    }
    if (count == kMaxBound) {
      ::close(fd);
      continue;
    }
    bound[count++] = Bound{fd, pid};
  }
  for (int i = 0; i < count; ++i) kill_bound(bound[i]);
  ::_exit(0);
}

std::optional<ChildBinding> make_binding() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    core::log_warn(kLog, "child binding: socketpair failed: {}", errno_text(errno));
    return std::nullopt;
  }
  // The child runs watchdog and never returns; the parent keeps fds[0].
  const pid_t pid = ::fork();
  if (pid < 0) {
    core::log_warn(kLog, "child binding: fork failed: {}", errno_text(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    watchdog(fds[1]);
  }
  ::close(fds[1]);
  return ChildBinding{fds[0], pid};
}

}  // namespace

std::optional<ChildBinding> create_kill_on_close_job() {
  // A function-local static: the watchdog is forked only on the first call, and a failure is kept
  // too, so it is never tried again.
  static const std::optional<ChildBinding> binding = make_binding();
  return binding;
}

void assign_to_kill_on_close_job(std::uint32_t pid) {
  const auto binding = create_kill_on_close_job();
  if (!binding) return;
  const int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) {
    core::log_warn(kLog, "binding process {} failed: {}", pid, errno_text(errno));
    return;
  }
  // The pid travels as the message body and the pidfd as SCM_RIGHTS ancillary data, the same
  // layout watchdog reads.
  std::int32_t payload = static_cast<std::int32_t>(pid);
  iovec io{&payload, sizeof payload};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a send to an ended watchdog fail with EPIPE instead of raising SIGPIPE;
    // an interrupted send is retried.
    sent = ::sendmsg(binding->socket_fd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // The pidfd is closed here on success and on failure alike.
  if (sent < 0) core::log_warn(kLog, "binding process {} failed: {}", pid, errno_text(errno));
  ::close(fd);
}

}  // namespace platform
