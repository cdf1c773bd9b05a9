// Test programs take turns on Credential Manager. Wine keeps it in the
// registry and lists it in two passes (size, then copy); a record another
// program writes or deletes between the passes makes the listing fail
// ("Registry is corrupt"), come back short, or hang the caller for good.
// Windows serves the store from one system process, and the launcher itself
// runs once per user, so only parallel test programs ever meet this.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

namespace test_credentials {

class Turn {
 public:
  Turn() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\quarvelin-tests-credential-manager")) {
    if (mutex_ == nullptr) {
      ADD_FAILURE() << "CreateMutexW failed: " << ::GetLastError();
      return;
    }
    // An abandoned turn (a test program killed mid-test) is still ours now.
    const DWORD got = ::WaitForSingleObject(mutex_, 240'000);
    held_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
    if (!held_) ADD_FAILURE() << "no turn on Credential Manager within 240 s (wait answered " << got << ")";
  }
  ~Turn() {
    if (held_) ::ReleaseMutex(mutex_);
    if (mutex_ != nullptr) ::CloseHandle(mutex_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  HANDLE mutex_;
  bool held_ = false;
};

}  // namespace test_credentials
