// Child processes for the tests that run the real program: output captured
// to a file, waits on output lines rather than fixed sleeps.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <csignal>

#include "core/command_line.hpp"
#include "core/wide_text.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shelltest {

class Child {
 public:
  // `stderr_closed` starts the child without standard error; `output` then
  // gets standard output only.
  Child(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        std::filesystem::path output, int extra_fd = -1, bool stderr_closed = false)
      : output_(std::move(output)) {
#ifdef _WIN32
    (void)extra_fd;
    auto line = core::windows_command_line(exe, args);
    if (!line) return;
    std::wstring command = core::widen(*line);
    std::wstring block;
    for (const auto& [k, v] : env) block += core::widen(k + "=" + v) + L'\0';
    block += L'\0';
    block += L'\0';
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = ::CreateFileW(output_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = stderr_closed ? nullptr : out;
    job_ = ::CreateJobObjectW(nullptr, nullptr);
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, block.data(), nullptr, &si,
                         &pi)) {
      if (job_ != nullptr) ::AssignProcessToJobObject(job_, pi.hProcess);
      ::ResumeThread(pi.hThread);
      ::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = static_cast<pid_t>(pi.dwProcessId);
    }
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
#else
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (stderr_closed)
      posix_spawn_file_actions_addclose(&fa, 2);
    else
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    (void)extra_fd;  // inherited as is: created without close-on-exec
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so the test can end the child and its helpers together.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
#endif
  }

#ifdef _WIN32
  ~Child() {
    if (job_ != nullptr) ::TerminateJobObject(job_, 1);
    if (process_ != nullptr) {
      if (!status_) ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, 10'000);
      ::CloseHandle(process_);
    }
    if (job_ != nullptr) ::CloseHandle(job_);
  }

#else
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
#endif
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  std::string output() const {
    std::ifstream in(output_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // True once the output holds `needle`; false after the time-out or when the
  // child ended without it.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(needle) != std::string::npos) return true;
      if (poll_exit()) return output().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Exit code, or 128 + signal; nothing after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // On Windows a "signal" ends the child with exit code 128 + its number.
  void signal(int sig) {
#ifdef _WIN32
    if (process_ != nullptr && !status_) ::TerminateProcess(process_, static_cast<UINT>(128 + sig));
#else
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
#endif
  }
  pid_t pid() const { return pid_; }

 private:
  bool poll_exit() {
    if (status_) return true;
#ifdef _WIN32
    if (process_ == nullptr || ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    return true;
#else
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Helper processes (the web view's) finish their own work after the
    // program ends; give them a moment, then end what is left.
    for (int i = 0; i < 250 && ::kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
    return true;
#endif
  }

  std::filesystem::path output_;
#ifdef _WIN32
  HANDLE process_ = nullptr;  // the child and whatever it starts run in job_
  HANDLE job_ = nullptr;
#endif
  pid_t pid_ = -1;
  std::optional<int> status_;
};

#ifndef _WIN32
// A private X server; the display number comes back through -displayfd.
class Xvfb {
 public:
  explicit Xvfb(const std::filesystem::path& log) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
    child_.emplace("/usr/bin/Xvfb",
                   std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                            "-nolisten", "tcp", "-noreset"},
                   env, log, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> child_;
  std::string display_;
};
#endif

}  // namespace shelltest
