// Finding what a started program shows: its visible top-level windows and
// the message box among them, read through the window messages a user's
// screen reader would use.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "core/wide_text.hpp"

namespace startup_dialog {

inline std::string window_text(HWND w) {
  wchar_t buf[4096];
  DWORD_PTR got = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, &got))
    return {};
  return core::narrow(std::wstring(buf, got));
}

inline std::string class_of(HWND w) {
  wchar_t buf[256];
  int n = ::GetClassNameW(w, buf, 256);
  return core::narrow(std::wstring(buf, n > 0 ? n : 0));
}

inline std::vector<HWND> visible_windows_of(DWORD pid) {
  struct Find {
    DWORD pid;
    std::vector<HWND> found;
  } find{pid, {}};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner == f->pid && ::IsWindowVisible(w)) f->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

struct Dialog {
  HWND hwnd = nullptr;
  std::string caption;
  std::string text;  // the message's own text, from its static control
};

// The message box a process shows: a dialog window with a static text.
inline std::optional<Dialog> dialog_of(DWORD pid) {
  for (HWND w : visible_windows_of(pid)) {
    if (class_of(w) != "#32770") continue;
    Dialog d{w, window_text(w), {}};
    ::EnumChildWindows(
        w,
        [](HWND child, LPARAM p) -> BOOL {
          auto* dialog = reinterpret_cast<Dialog*>(p);
          if (class_of(child) != "Static") return TRUE;
          std::string text = window_text(child);
          if (text.size() > dialog->text.size()) dialog->text = text;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&d));
    return d;
  }
  return std::nullopt;
}

}  // namespace startup_dialog
