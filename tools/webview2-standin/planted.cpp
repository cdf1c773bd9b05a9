// A program that must never run: it leaves "<its own path>.ran" behind and
// says so on its output.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (n > 0) {
    std::wstring mark = std::wstring(self, n) + L".ran";
    HANDLE h = ::CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  std::puts("planted program ran");
  return 0;
}
