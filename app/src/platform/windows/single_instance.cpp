#include "platform/windows/single_instance.hpp"

#include <windows.h>
#include <sddl.h>

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/wide_text.hpp"
#include "core/windows_account.hpp"
#include "platform/instance_message.hpp"

namespace platform::win {

struct InstanceGuardAccess {
  static std::unique_ptr<InstanceGuard> make(HANDLE mutex, HANDLE pipe) {
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(mutex, pipe));
  }
};

namespace {

using Kind = InstanceError::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 64 * 1024;

std::string error_text(const char* what, DWORD code = ::GetLastError()) {
  return fmt::format("{} failed: {}", what, core::windows_error_text(code));
}

// The pipe namespace is machine-wide while the mutex's is one logon
// session: the SID and the session id keep users and sessions apart alike.
// Object names may not hold a backslash.
std::wstring object_name(std::string_view app_id, const std::wstring& sid) {
  std::wstring name = core::widen(app_id);
  for (auto& c : name)
    if (c == L'\\') c = L'_';
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return name + L"-instance-" + sid + L"-" + std::to_wstring(session);
}

HANDLE create_pipe(const std::wstring& name, const std::wstring& sddl) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &sa.lpSecurityDescriptor, nullptr))
    return INVALID_HANDLE_VALUE;
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                                PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  const DWORD err = ::GetLastError();
  ::LocalFree(sa.lpSecurityDescriptor);
  ::SetLastError(err);
  return pipe;
}

// One overlapped read or write, cancelled when it has not finished within
// `timeout`. The byte count, or none on failure, time-out or end of pipe.
std::optional<DWORD> transfer(HANDLE h, bool write, void* data, DWORD size, std::chrono::milliseconds timeout) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return std::nullopt;
  const BOOL started = write ? ::WriteFile(h, data, size, nullptr, &ov) : ::ReadFile(h, data, size, nullptr, &ov);
  std::optional<DWORD> out;
  if (started || ::GetLastError() == ERROR_IO_PENDING) {
    if (::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    DWORD n = 0;
    if (::GetOverlappedResult(h, &ov, &n, TRUE)) out = n;
  }
  ::CloseHandle(ov.hEvent);
  return out;
}

bool write_all(HANDLE h, std::string data, Clock::time_point deadline) {
  std::string_view rest = data;
  while (!rest.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto n = transfer(h, true, const_cast<char*>(rest.data()), static_cast<DWORD>(rest.size()), left);
    if (!n || *n == 0) return false;
    rest.remove_prefix(*n);
  }
  return true;
}

// Reads up to a line feed; false on time-out, error, end of pipe or an
// oversized message.
bool read_line(HANDLE h, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto n = transfer(h, false, buf, sizeof buf, left);
    if (!n) return false;
    out.append(buf, *n);
    if (out.size() > kMaxMessage) return false;
  }
  out.resize(out.find('\n'));
  return true;
}

// Waits for the next client on `pipe`; false when the pipe broke.
bool wait_for_client(HANDLE pipe) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return false;
  bool connected = false;
  for (int attempt = 0; attempt < 1000 && !connected; ++attempt) {
    if (::ConnectNamedPipe(pipe, &ov)) {
      connected = true;
      break;
    }
    const DWORD err = ::GetLastError();
    DWORD n = 0;
    if (err == ERROR_PIPE_CONNECTED)
      connected = true;
    else if (err == ERROR_IO_PENDING)
      connected = ::GetOverlappedResult(pipe, &ov, &n, TRUE) != 0;
    else if (err == ERROR_NO_DATA)
      ::DisconnectNamedPipe(pipe);  // a client that came and went before we looked
    else
      break;
  }
  ::CloseHandle(ov.hEvent);
  return connected;
}

}  // namespace

std::expected<InstanceClaim, InstanceError> claim_single_instance(std::string_view app_id) {
  auto sid = core::current_user_sid();
  if (!sid) return std::unexpected(InstanceError{Kind::Unavailable, sid.error()});
  const std::wstring name = object_name(app_id, *sid);
  const std::wstring pipe_name = L"\\\\.\\pipe\\" + name;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (mutex == nullptr) return std::unexpected(InstanceError{Kind::Unavailable, error_text("CreateMutexW")});
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return InstanceClaim{nullptr, InstanceAddress{core::narrow(pipe_name)}, {}};
  }
  // Full access for this user alone; nobody else may even open the pipe.
  const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
  HANDLE pipe = create_pipe(pipe_name, sddl);
  if (pipe == INVALID_HANDLE_VALUE) {
    auto text = error_text("CreateNamedPipeW");
    ::CloseHandle(mutex);
    return std::unexpected(InstanceError{Kind::Unavailable, std::move(text)});
  }
  return InstanceClaim{InstanceGuardAccess::make(mutex, pipe), {}, {}};
}

void allow_foreground(unsigned long process_id) { ::AllowSetForegroundWindow(process_id); }

std::expected<void, InstanceError> hand_over(const InstanceAddress& running, const std::vector<std::string>& args,
                                             const std::string& cwd, std::chrono::milliseconds timeout,
                                             const GrantForeground& grant) {
  const std::wstring name = core::widen(running.name);
  const auto deadline = Clock::now() + timeout;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // The running instance may hold the mutex a moment before its pipe
  // exists, and serves one start at a time.
  while (true) {
    pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED)
      return std::unexpected(InstanceError{Kind::Unavailable, running.name + " belongs to another user"});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected(InstanceError{Kind::NoAnswer, "the running instance does not answer"});
    if (err == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<long long>(left.count(), 50)));
    else
      ::Sleep(static_cast<DWORD>(std::min<long long>(left.count(), 50)));
  }
  // Before the message: the running instance shows its window as soon as it
  // has read it.
  ULONG server = 0;
  if (grant && ::GetNamedPipeServerProcessId(pipe, &server)) grant(server);
  std::string reply;
  const bool ok = write_all(pipe, encode_instance_message(args, cwd), deadline) && read_line(pipe, reply, deadline) &&
                  reply == "ok";
  ::CloseHandle(pipe);
  if (ok) return {};
  return std::unexpected(InstanceError{Kind::NoAnswer, "the running instance did not accept the start"});
}

InstanceGuard::~InstanceGuard() {
  // A listening thread is detached and may still use the pipe; the process
  // ends soon after, which releases both.
  if (listening_) return;
  ::CloseHandle(pipe_);
  ::CloseHandle(mutex_);
}

void InstanceGuard::listen(OnSecond on_second) {
  listening_ = true;
  std::thread([pipe = pipe_, on_second = std::move(on_second)] {
    while (wait_for_client(pipe)) {
      std::string line;
      std::optional<InstanceMessage> msg;
      if (read_line(pipe, line, Clock::now() + std::chrono::seconds(2))) msg = decode_instance_message(line);
      if (msg && write_all(pipe, "ok\n", Clock::now() + std::chrono::seconds(2))) {
        // Disconnecting drops what the client has not read yet: wait for
        // it to close its end first.
        char rest[64];
        for (int i = 0; i < 4 && transfer(pipe, false, rest, sizeof rest, std::chrono::seconds(2)); ++i) {
        }
      }
      ::DisconnectNamedPipe(pipe);
      if (msg) on_second(std::move(msg->args), std::move(msg->cwd));
    }
  }).detach();
}

}  // namespace platform::win
