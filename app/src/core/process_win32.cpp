#include "core/process.hpp"
#include "core/process_detail.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/command_line.hpp"
#include "core/program_search.hpp"
#include "core/wide_text.hpp"

namespace core {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h = other.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

std::string last_error_text() { return windows_error_text(::GetLastError()); }

// An anonymous pipe cannot be read with a time-out or cancelled, so the read
// end is a uniquely named pipe opened for overlapped reads; the write end
// (the child's) is inheritable.
bool open_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = widen(fmt::format(R"(\\.\pipe\quarvelin-proc-{}-{}-{})", ::GetCurrentProcessId(),
                                              counter.fetch_add(1), ::GetTickCount64()));
  read_end = Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                                         FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0,
                                       nullptr));
  if (read_end.h == nullptr) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  write_end = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
  return write_end.h != nullptr;
}

Handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr));
}

class PipeSource final : public process_detail::StreamSource {
 public:
  PipeSource(HANDLE pipe, HANDLE stop) : pipe_(pipe), stop_(stop), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeSource() override {
    close();
    if (done_ != nullptr) ::CloseHandle(done_);
  }
  void close() override {
    if (pipe_ != nullptr) ::CloseHandle(pipe_);
    pipe_ = nullptr;
  }
  std::ptrdiff_t read(std::span<char> into) override {
    if (done_ == nullptr || pipe_ == nullptr) return 0;
    for (;;) {
      if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return kStopped;
      OVERLAPPED ov{};
      ov.hEvent = done_;
      ::ResetEvent(done_);
      DWORD got = 0;
      if (!::ReadFile(pipe_, into.data(), static_cast<DWORD>(into.size()), nullptr, &ov)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return 0;  // ERROR_BROKEN_PIPE: every writer is gone
        const HANDLE waits[2] = {done_, stop_};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe_, &ov);
          ::GetOverlappedResult(pipe_, &ov, &got, TRUE);
          return kStopped;
        }
      }
      if (!::GetOverlappedResult(pipe_, &ov, &got, TRUE)) return 0;
      if (got > 0) return static_cast<std::ptrdiff_t>(got);
      // A zero-byte write by the child: not the end.
    }
  }

 private:
  HANDLE pipe_;
  HANDLE stop_;  // owned by the process state, which outlives every reader
  HANDLE done_;
};

struct NoCaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_LESS_THAN;
  }
};

// Names compare without case on Windows. The block is sorted, as Windows
// keeps its own.
std::wstring environment_block(const ProcessSpec& spec) {
  std::map<std::wstring, std::wstring, NoCaseLess> vars;
  if (wchar_t* own = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = own; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Names such as "=C:" (a drive's current folder) start with '='.
      const auto eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.emplace(std::wstring(entry.substr(0, eq)), std::wstring(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(own);
  }
  for (const auto& name : spec.env_remove) vars.erase(widen(name));
  for (const auto& [name, value] : spec.env_set) vars.insert_or_assign(widen(name), widen(value));
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (vars.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool is_batch_file(std::string_view program) {
  if (program.size() < 4) return false;
  std::string ext(program.substr(program.size() - 4));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".bat" || ext == ".cmd";
}

}  // namespace

const char* process_detail::signal_abbrev(int) { return nullptr; }

Process::Shared::~Shared() {
  for (void* h : {process, job, stop_event}) {
    if (h != nullptr) ::CloseHandle(h);
  }
}

void Process::Shared::reap() {
  const bool ended = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0;
  DWORD code = 0;
  const bool known = ended && ::GetExitCodeProcess(process, &code);
  {
    std::lock_guard lock(mu);
    status = ExitStatus{};
    if (known) status->code = static_cast<int>(code);
    reaped = true;
  }
  announce_exit();
}

bool Process::Shared::signal_kill() {
  std::lock_guard lock(mu);
  bool sent = false;
  // The handle is held until the end, so the process id cannot have been
  // reused; an ended process simply refuses.
  if (!reaped && ::TerminateProcess(process, 1)) sent = true;
  if (job != nullptr) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
        info.ActiveProcesses > 0 && ::TerminateJobObject(job, 1))
      sent = true;
  }
  return sent;
}

void Process::Shared::stop() { ::SetEvent(stop_event); }

std::expected<Process, std::string> spawn(ProcessSpec spec) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(spawn_failure_text(spec.program, why));
  };
  if (spec.program.empty()) return fail("no program given");
  // Given a name or a relative path, Windows would look in this program's
  // folder and the current one first, where a planted program could wait.
  // Callers resolve names themselves (core::find_program_on_path).
  if (!is_absolute_path_text(spec.program, PathRules::windows))
    return fail("not a full path; a program is started only by the full path the launcher found for it");
  // cmd.exe would re-read the arguments with rules of its own.
  if (is_batch_file(spec.program)) return fail("batch files are not started");
  auto line = windows_command_line(spec.program, spec.args);
  if (!line) return fail(line.error());
  std::wstring command_line = widen(*line);
  // Named outright, so that nothing is searched for.
  const std::wstring application = widen(spec.program);

  std::wstring working_dir;
  if (spec.working_dir && !spec.working_dir->empty()) {
    working_dir = spec.working_dir->wstring();
    const DWORD attributes = ::GetFileAttributesW(working_dir.c_str());
    const std::string shown = narrow(working_dir);
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(fmt::format("working folder {}: {}", shown, last_error_text()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return fail(fmt::format("working folder {}: {}", shown, windows_error_text(ERROR_DIRECTORY)));
  }

  const std::array<OutputMode, 2> modes{spec.stdout_mode, spec.stderr_mode};
  std::array<Handle, 2> reads;
  std::array<Handle, 2> writes;
  for (std::size_t i = 0; i < 2; ++i) {
    if (modes[i] == OutputMode::Discard) {
      writes[i] = open_null(GENERIC_WRITE);
      if (writes[i].h == nullptr) return fail(last_error_text());
    } else if (!open_pipe(reads[i], writes[i])) {
      return fail(last_error_text());
    }
  }
  Handle input = open_null(GENERIC_READ);
  if (input.h == nullptr) return fail(last_error_text());
  Handle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (stop_event.h == nullptr) return fail(last_error_text());
  Handle job;
  if (spec.new_process_group) {
    job = Handle(::CreateJobObjectW(nullptr, nullptr));
    if (job.h == nullptr) return fail(last_error_text());
    // A child that must not outlive its handle must not outlive this process
    // either: the system closes the job's last handle however we end, and the
    // job ends the child with its own children. (Adding the child to a second
    // job later fails where jobs do not nest.)
    if (spec.kill_on_drop) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return fail(last_error_text());
    }
  }

  // Only these three handles reach the child, whatever else is inheritable
  // at this moment (another thread may be starting a child of its own).
  std::array<HANDLE, 3> inherited{input.h, writes[0].h, writes[1].h};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(last_error_text());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(list); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return fail(last_error_text());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.h;
  startup.StartupInfo.hStdOutput = writes[0].h;
  startup.StartupInfo.hStdError = writes[1].h;
  startup.lpAttributeList = attrs;

  std::wstring environment = environment_block(spec);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  // In its job before it can start anything of its own.
  if (job.h != nullptr) flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo, &info))
    return fail(last_error_text());
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  if (job.h != nullptr) {
    // Without the job (a nested job the system refuses) a kill reaches the child only.
    if (!::AssignProcessToJobObject(job.h, process.h)) job.reset();
    ::ResumeThread(thread.h);
  }
  thread.reset();
  input.reset();
  for (auto& w : writes) w.reset();

  auto shared = std::make_shared<Process::Shared>();
  shared->pid = static_cast<pid_t>(info.dwProcessId);
  shared->process = process.release();
  shared->job = job.release();
  shared->stop_event = stop_event.release();
  shared->take_settings(spec);

  std::array<std::unique_ptr<process_detail::StreamSource>, 2> sources;
  for (std::size_t i = 0; i < 2; ++i) {
    if (reads[i].h != nullptr) sources[i] = std::make_unique<PipeSource>(reads[i].release(), shared->stop_event);
  }
  if (auto started = process_detail::start_threads(shared, std::move(sources), modes); !started) {
    if (shared->job != nullptr) ::TerminateJobObject(shared->job, 1);
    ::TerminateProcess(shared->process, 1);
    ::WaitForSingleObject(shared->process, INFINITE);
    return fail(started.error());
  }
  return Process(std::move(shared));
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A process we may not open still exists.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

bool kill_pid(pid_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool ended = ::TerminateProcess(process, 1) != 0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace core
