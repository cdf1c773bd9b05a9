/*
 * Starts a child process with posix_spawn and hands its output to reader threads. spawn resolves a
 * bare name through PATH, checks the working folder, and points stdout and stderr at close-on-exec
 * pipes or /dev/null. It then gives each pipe's read end to an FdSource that start_threads drives.
 * Process::Shared holds the pid, an eventfd stop descriptor, a mutex and the reaped flag. reap
 * waits for the exit, signal_kill sends SIGKILL to the pid only while it is unreaped, and stop
 * writes the eventfd to wake every reader. Pipes and the eventfd are made before the spawn, the
 * parent's write ends are closed after it, and only then do the threads start.
 */
#include "core/process.hpp"
#include "core/process_detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/path_text.hpp"
#include "core/program_search.hpp"

extern char** environ;

namespace core {
namespace {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

// Moves fd to a number >= 3 (close-on-exec kept), so that dup2 onto 0..2 in
// the child never clobbers one of our own pipe ends.
int above_std(int fd) {
  if (fd > STDERR_FILENO) return fd;
  // On failure moved is -1 and the original is closed anyway; errno is kept across close so the
  // caller reports the fcntl error.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// Owns both ends, where -1 means not open, so an early return from spawn closes whatever is still
// held.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

bool open_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of every exec'd program; only the child's dup2 copy survives,
  // because dup2 clears the flag on its target.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = above_std(fds[0]);
  p.write = above_std(fds[1]);
  // If only one end fails, the other stays in p and its destructor closes it.
  return p.read >= 0 && p.write >= 0;
}

// A pipe's read end, read until its end or until the stop descriptor turns readable.
class FdSource final : public process_detail::StreamSource {
 public:
  FdSource(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~FdSource() override { close(); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Returns a byte count, 0 at end of stream or on error, or kStopped; when both descriptors are
  // ready the stop wins, even with data still pending.
  std::ptrdiff_t read(std::span<char> into) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      // Nothing here drains the eventfd, so once stop() writes it, it stays readable and every
      // reader sharing it sees the stop.
      if (fds[1].revents != 0) return kStopped;
      ssize_t n = ::read(fd_, into.data(), into.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return 0;
      }
      return n;
    }
  }

 private:
  int fd_;
  int stop_fd_;  // owned by the process state, which outlives every reader
};

// Inherited entries come first, minus any name that is removed or set; the set pairs follow in
// env_set's order. Example: environ PATH=/bin, HOME=/h with env_set {HOME, /x} gives PATH=/bin,
// HOME=/x.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::set<std::string, std::less<>> dropped(spec.env_remove.begin(), spec.env_remove.end());
  for (const auto& [k, v] : spec.env_set) dropped.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' has eq == npos, so its whole text is matched as the name.
    if (dropped.contains(entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_set) env.push_back(k + "=" + v);
  return env;
}

// The pointers point into strings, so they last only while strings is alive and unchanged; the
// final null ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    st.signal = info.si_status;
  }
  return st;
}

}  // namespace

const char* process_detail::signal_abbrev(int signal) { return ::sigabbrev_np(signal); }

Process::Shared::~Shared() {
  if (stop_fd >= 0) ::close(stop_fd);
}

// Blocks until the child ends, then records its status under mu and announces the exit only after
// the lock is released.
void Process::Shared::reap() {
  siginfo_t info{};
  // Wait without reaping first: while the child is unreaped its pid cannot
  // be reused, so kill() can safely signal it until the moment below.
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  {
    std::lock_guard lock(mu);
    if (r == 0) {
      siginfo_t done{};
      do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &done, WEXITED);
      } while (r != 0 && errno == EINTR);
      // If the reaping wait fails, the status falls back to what the first, non-reaping wait saw.
      status = status_from(r == 0 ? done : info);
    } else {
      status = ExitStatus{};  // already reaped elsewhere: status unknown
    }
    reaped = true;
  }
  announce_exit();
}

bool Process::Shared::signal_kill() {
  std::lock_guard lock(mu);
  bool sent = false;
  if (!reaped && ::kill(pid, SIGKILL) == 0) sent = true;
  // The group is signalled even after the reap, since other members may still run; one successful
  // kill is enough to report true.
  if (group && ::kill(-pid, SIGKILL) == 0) sent = true;
  return sent;
}

void Process::Shared::stop() {
  // Adds 1 to the eventfd counter, which makes it readable for every FdSource poll.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
}

std::expected<Process, std::string> spawn(ProcessSpec spec) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(spawn_failure_text(spec.program, why));
  };
  if (spec.program.empty()) return fail("no program given");
  // A bare name is found in PATH's absolute folders only (posix_spawnp
  // would also take an empty or relative entry, meaning the current folder);
  // the child still sees the name as its argv[0].
  std::string executable = spec.program;
  if (spec.program.find('/') == std::string::npos) {
    auto found = find_program_on_path(spec.program);
    if (!found) return fail(errno_text(ENOENT));
    executable = path_utf8(*found);
  }
  if (spec.working_dir && !spec.working_dir->empty()) {
    struct stat st{};
    if (::stat(spec.working_dir->c_str(), &st) != 0) {
      return fail(fmt::format("working folder {}: {}", spec.working_dir->string(), errno_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(fmt::format("working folder {}: {}", spec.working_dir->string(), errno_text(ENOTDIR)));
    }
  }

  // Index 0 is stdout and index 1 is stderr in modes, pipes and sources alike.
  const std::array<OutputMode, 2> modes{spec.stdout_mode, spec.stderr_mode};
  std::array<Pipe, 2> pipes;
  for (std::size_t i = 0; i < 2; ++i) {
    if (modes[i] != OutputMode::Discard && !open_pipe(pipes[i])) return fail(errno_text(errno));
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return fail(errno_text(errno));
  auto shared = std::make_shared<Process::Shared>();
  shared->stop_fd = stop_fd;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (std::size_t i = 0; i < 2; ++i) {
    const int target = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
    if (modes[i] == OutputMode::Discard) {
      ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, pipes[i].write, target);
    }
  }
  if (spec.working_dir && !spec.working_dir->empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
  }
  // Our own descriptors are close-on-exec already; this also covers any that
  // a library opened without it.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    // Group 0 gives the child a new group whose id is its pid, which is what kill(-pid) in
    // signal_kill targets.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  ::posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  // argv[0] is the program as given, not the resolved path.
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and does not set errno.
  if (rc != 0) return fail(errno_text(rc));

  std::array<std::unique_ptr<process_detail::StreamSource>, 2> sources;
  for (std::size_t i = 0; i < 2; ++i) {
    // The parent must drop its write ends, or the readers would never see end of stream after the
    // child closes its own.
    if (pipes[i].write >= 0) ::close(pipes[i].write);
    pipes[i].write = -1;
    if (pipes[i].read < 0) continue;
    sources[i] = std::make_unique<FdSource>(pipes[i].read, stop_fd);
    pipes[i].read = -1;  // the source owns it now
  }

  shared->pid = pid;
  shared->take_settings(spec);

  // From here the child runs; whatever happens it must be reaped.
  if (auto started = process_detail::start_threads(shared, std::move(sources), modes); !started) {
    ::kill(pid, SIGKILL);
    if (spec.new_process_group) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(started.error());
  }
  return Process(std::move(shared));
}

// pid > 0 keeps 0 and -1, which would signal a whole group or every process, out of kill.
bool kill_pid(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

// Signal 0 only probes; EPERM means the process exists but belongs to someone else.
bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace core
