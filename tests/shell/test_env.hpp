// Setting this process's environment from a test, on both systems.
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "core/wide_text.hpp"
#endif

namespace shelltest {

inline void set_env(const char* name, const std::string& utf8_value) {
#ifdef _WIN32
  // Through the wide environment, which holds what Windows programs see.
  ::_wputenv_s(core::widen(name).c_str(), core::widen(utf8_value).c_str());
#else
  ::setenv(name, utf8_value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_wputenv_s(core::widen(name).c_str(), L"");
#else
  ::unsetenv(name);
#endif
}

}  // namespace shelltest
