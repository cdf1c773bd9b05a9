/*
 * Builds the Windows system facts with the path of Windows PowerShell under the system folder, as
 * UTF-8; the path is empty when the system folder cannot be read.
 */
#include "platform/system_facts.hpp"

#include <windows.h>

#include "core/wide_text.hpp"

namespace platform {

std::string system_powershell() {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  // A return above the buffer size is the length needed, terminator included, so the buffer is
  // grown once and the call repeated.
  if (n > dir.size()) {
    dir.resize(n);
    n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  if (n == 0 || n >= dir.size()) return {};
  dir.resize(n);
  return core::narrow(dir + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

std::unique_ptr<SystemFacts> make_system_facts() {
  WindowsFactsOptions options;
  options.powershell = system_powershell();
  return make_windows_system_facts(std::move(options));
}

}  // namespace platform
