#include "control.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <cstdio>

#include <fstream>
#include <sstream>

namespace standin {

std::filesystem::path own_dir(const char* argv0) {
#ifdef _WIN32
  // The narrow argv is in the ANSI code page: a folder with other letters
  // would be lost. The module's own wide name is not.
  wchar_t name[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, name, static_cast<DWORD>(std::size(name)));
  if (n > 0 && n < std::size(name)) return std::filesystem::path(std::wstring(name, n)).parent_path();
#endif
  std::filesystem::path p(argv0);
  if (p.has_parent_path()) return p.parent_path();
  return std::filesystem::current_path();
}

void raw_stdio() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

nlohmann::json read_control(const std::filesystem::path& dir) {
  std::ifstream in(dir / "standin.json");
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace standin
