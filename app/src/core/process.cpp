#include "core/process.hpp"
#include "core/utf8.hpp"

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
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/panic.hpp"
#include "core/task.hpp"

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
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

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
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = above_std(fds[0]);
  p.write = above_std(fds[1]);
  return p.read >= 0 && p.write >= 0;
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::set<std::string, std::less<>> dropped(spec.env_remove.begin(), spec.env_remove.end());
  for (const auto& [k, v] : spec.env_set) dropped.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (dropped.contains(entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_set) env.push_back(k + "=" + v);
  return env;
}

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

// A cut at most `max` bytes into s that does not split a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
  std::size_t cut = max;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut == 0 ? max : cut;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown exit status";
}

struct Process::Shared {
  std::string program;
  pid_t pid = -1;
  bool group = false;
  bool kill_on_drop = false;
  std::size_t max_line_bytes = 0;
  std::size_t max_capture_bytes = 0;
  Duration exit_event_grace{};
  std::function<void(OutputStream, std::string)> on_line;
  std::function<void(OutputStream, std::string, bool)> on_line_piece;
  std::function<void(const ExitStatus&)> on_exit;

  // Set to readable by stop_reading(); never drained, so every reader sees it.
  int stop_fd = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  std::optional<ExitStatus> status;
  int readers_running = 0;
  std::array<std::string, 2> captured;
  std::array<bool, 2> truncated{false, false};

  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  bool output_done() const { return readers_running == 0; }

  void deliver(OutputStream stream, std::string_view bytes, bool ends_line = true) {
    if (!on_line && !on_line_piece) return;
    try {
      if (on_line_piece)
        on_line_piece(stream, utf8::decode_lossy(bytes), ends_line);
      else
        on_line(stream, utf8::decode_lossy(bytes));
    } catch (...) {
      panic(fmt::format("output callback of {} threw: {}", program, current_exception_text()));
    }
  }

  void keep(std::string& buffer, bool& cut, std::string_view bytes) const {
    buffer.append(bytes);
    // Trim in large steps so the copying stays linear in the output size.
    if (buffer.size() > max_capture_bytes + max_capture_bytes / 2) {
      buffer.erase(0, buffer.size() - max_capture_bytes);
      cut = true;
    }
  }

  void read_stream(int fd, OutputStream stream, OutputMode mode) {
    std::string pending;  // Lines: the unfinished line; Capture: everything
    bool cut = false;
    std::array<char, 8192> buf;
    bool stopped = false;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        stopped = true;
        break;
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      if (mode == OutputMode::Capture) {
        keep(pending, cut, chunk);
        continue;
      }
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        pending.append(chunk.substr(0, nl));
        while (pending.size() > max_line_bytes) {
          std::size_t at = utf8_cut(pending, max_line_bytes);
          deliver(stream, std::string_view(pending).substr(0, at), false);
          pending.erase(0, at);
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        deliver(stream, pending);
        pending.clear();
      }
    }
    ::close(fd);
    if (mode == OutputMode::Capture && pending.size() > max_capture_bytes) {
      pending.erase(0, pending.size() - max_capture_bytes);
      cut = true;
    }
    if (mode == OutputMode::Lines && !pending.empty() && !stopped) deliver(stream, pending);
    {
      std::lock_guard lock(mu);
      if (mode == OutputMode::Capture) {
        auto i = static_cast<std::size_t>(stream);
        captured[i] = std::move(pending);
        truncated[i] = cut;
      }
      --readers_running;
    }
    cv.notify_all();
  }

  void reap() {
    siginfo_t info{};
    std::optional<ExitStatus> st;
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
        status = status_from(r == 0 ? done : info);
      } else {
        status = ExitStatus{};  // already reaped elsewhere: status unknown
      }
      reaped = true;
      st = status;
    }
    cv.notify_all();
    if (!on_exit) return;
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, deadline_after(exit_event_grace), [&] { return output_done(); });
    }
    try {
      on_exit(*st);
    } catch (...) {
      panic(fmt::format("exit callback of {} threw: {}", program, current_exception_text()));
    }
  }

  bool signal_kill() {
    std::lock_guard lock(mu);
    bool sent = false;
    if (!reaped && ::kill(pid, SIGKILL) == 0) sent = true;
    if (group && ::kill(-pid, SIGKILL) == 0) sent = true;
    return sent;
  }

  void stop() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
  }
};

Process::Process(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (shared_ && shared_->kill_on_drop) shared_->signal_kill();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Process::~Process() {
  if (shared_ && shared_->kill_on_drop) shared_->signal_kill();
}

pid_t Process::pid() const { return shared_->pid; }
const std::string& Process::program() const { return shared_->program; }

std::optional<ExitStatus> Process::try_wait() const {
  std::lock_guard lock(shared_->mu);
  return shared_->status;
}

ExitStatus Process::wait() const {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->reaped; });
  return *shared_->status;
}

std::optional<ExitStatus> Process::wait_for(Duration timeout) const {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_until(lock, deadline_after(timeout), [&] { return shared_->reaped; });
  return shared_->status;
}

bool Process::wait_output(Duration timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_until(lock, deadline_after(timeout), [&] { return shared_->output_done(); });
}

std::optional<ExitStatus> Process::wait_with_output(Duration timeout) const {
  std::unique_lock lock(shared_->mu);
  bool done = shared_->cv.wait_until(lock, deadline_after(timeout),
                                     [&] { return shared_->reaped && shared_->output_done(); });
  if (!done) return std::nullopt;
  return shared_->status;
}

bool Process::kill() { return shared_->signal_kill(); }

void Process::stop_reading() { shared_->stop(); }

CapturedOutput Process::take_output() {
  std::lock_guard lock(shared_->mu);
  CapturedOutput out;
  out.stdout_text = utf8::decode_lossy(shared_->captured[0]);
  out.stderr_text = utf8::decode_lossy(shared_->captured[1]);
  out.stdout_truncated = shared_->truncated[0];
  out.stderr_truncated = shared_->truncated[1];
  shared_->captured = {};
  return out;
}

std::expected<Process, std::string> spawn(ProcessSpec spec) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("failed to start {}: {}", spec.program, why));
  };
  if (spec.program.empty()) return fail("no program given");
  if (spec.working_dir && !spec.working_dir->empty()) {
    struct stat st{};
    if (::stat(spec.working_dir->c_str(), &st) != 0) {
      return fail(fmt::format("working folder {}: {}", spec.working_dir->string(), errno_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(fmt::format("working folder {}: {}", spec.working_dir->string(), errno_text(ENOTDIR)));
    }
  }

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

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  ::posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  pid_t pid = -1;
  const bool search = spec.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errno_text(rc));

  for (auto& p : pipes) {
    if (p.write >= 0) ::close(p.write);
    p.write = -1;
  }

  shared->program = spec.program;
  shared->pid = pid;
  shared->group = spec.new_process_group;
  shared->kill_on_drop = spec.kill_on_drop;
  shared->max_line_bytes = spec.max_line_bytes == 0 ? 1 : spec.max_line_bytes;
  shared->max_capture_bytes = spec.max_capture_bytes;
  shared->exit_event_grace = spec.exit_event_grace;
  shared->on_line = std::move(spec.on_line);
  shared->on_line_piece = std::move(spec.on_line_piece);
  shared->on_exit = std::move(spec.on_exit);

  // From here the child runs; whatever happens it must be reaped.
  int started = 0;
  try {
    for (std::size_t i = 0; i < 2; ++i) {
      if (pipes[i].read < 0) continue;
      const int fd = pipes[i].read;
      const auto stream = static_cast<OutputStream>(i);
      {
        std::lock_guard lock(shared->mu);
        ++shared->readers_running;
      }
      pipes[i].read = -1;  // the reader owns it now, or closes it below
      try {
        spawn_task(i == 0 ? "proc-stdout" : "proc-stderr",
                   [shared, fd, stream, mode = modes[i]] { shared->read_stream(fd, stream, mode); })
            .detach();
      } catch (...) {
        ::close(fd);
        std::lock_guard lock(shared->mu);
        --shared->readers_running;
        throw;
      }
      ++started;
    }
    spawn_task("proc-wait", [shared] { shared->reap(); }).detach();
  } catch (const std::exception& e) {
    ::kill(pid, SIGKILL);
    if (spec.new_process_group) ::kill(-pid, SIGKILL);
    if (started > 0) shared->stop();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("could not start a thread: {}", e.what()));
  }
  return Process(std::move(shared));
}

std::expected<ProcessOutput, RunError> run_to_completion(ProcessSpec spec, Duration timeout) {
  const SteadyTime deadline = deadline_after(timeout);
  // Descendants that outlive the child would otherwise keep the pipes open
  // and survive the time-out.
  spec.new_process_group = true;
  auto proc = spawn(std::move(spec));
  if (!proc) return std::unexpected(RunError{RunError::Kind::Start, std::move(proc.error())});
  auto status = proc->wait_with_output(deadline - std::chrono::steady_clock::now());
  if (!status) {
    proc->kill();
    proc->stop_reading();
    // SIGKILL cannot be ignored; the bound only guards against a child stuck
    // in the kernel, which the waiter thread will still reap later.
    proc->wait_for(std::chrono::seconds{5});
    proc->wait_output(std::chrono::seconds{5});
    return std::unexpected(RunError{RunError::Kind::TimedOut, "timed out"});
  }
  auto out = proc->take_output();
  return ProcessOutput{*status, std::move(out.stdout_text), std::move(out.stderr_text)};
}

}  // namespace core
