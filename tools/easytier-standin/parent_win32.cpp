#include "parent.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace standin {
namespace {

DWORD parent_pid() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

}  // namespace

long own_pid() { return static_cast<long>(::GetCurrentProcessId()); }

// Windows keeps no parent link: hold the parent's handle (so its id is not
// reused) and look whether it has ended.
ParentWatch::ParentWatch() : parent_(static_cast<long>(parent_pid())) {
  if (parent_ != 0) handle_ = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parent_));
}

ParentWatch::~ParentWatch() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool ParentWatch::gone() const {
  return handle_ == nullptr || ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

void hang() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace standin
