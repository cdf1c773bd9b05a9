// A small native child for the game process tests, the same program on every
// system (no shell on Windows). It does what its arguments say, in order:
//   out TEXT        TEXT and "\n" on standard output
//   err TEXT        TEXT and "\n" on standard error
//   hex HEX         raw bytes on standard output (CR, stray bytes)
//   lines PREFIX N  "PREFIX 1" to "PREFIX N", one a line, on standard output
//   pwd             the working folder as UTF-8, then "\n"
//   write FILE TEXT FILE (folders made) holding TEXT
//   sleep MS        wait
//   helper PIDFILE  start a copy of itself that sleeps 30 s holding the same
//                   output pipes, and write its process id to PIDFILE
//   die             end at once as if killed from outside
//   exit CODE       end with CODE (the default end is 0)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "shared_handles_child_win32.hpp"
#else
#include <csignal>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

#ifdef _WIN32
std::string utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

fs::path path_of(const std::string& s) { return fs::path(wide(s)); }
std::string text_of(const fs::path& p) { return utf8(p.native()); }

long start_helper() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto pid = test_child::start_sharing_std_handles(L"\"" + std::wstring(self) + L"\" sleep 30000");
  return pid ? static_cast<long>(*pid) : -1;
}

[[noreturn]] void die() {
  ::TerminateProcess(::GetCurrentProcess(), 1);
  std::abort();
}
#else
fs::path path_of(const std::string& s) { return fs::path(s); }
std::string text_of(const fs::path& p) { return p.native(); }

long start_helper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ::_exit(0);
  }
  return static_cast<long>(pid);
}

[[noreturn]] void die() {
  ::raise(SIGKILL);
  std::abort();
}
#endif

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(wargv[i]));
  // Bytes as given: text mode would turn each "\n" into "\r\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        put(stderr, "stub-child: " + word + " needs a value\n");
        std::exit(90);
      }
      return args[++i];
    };
    if (word == "out") {
      put(stdout, next() + "\n");
    } else if (word == "err") {
      put(stderr, next() + "\n");
    } else if (word == "hex") {
      put(stdout, from_hex(next()));
    } else if (word == "lines") {
      const std::string prefix = next();
      const int n = std::stoi(next());
      std::string text;
      for (int k = 1; k <= n; ++k) text += prefix + " " + std::to_string(k) + "\n";
      put(stdout, text);
    } else if (word == "pwd") {
      put(stdout, text_of(fs::current_path()) + "\n");
    } else if (word == "write") {
      const fs::path file = path_of(next());
      const std::string text = next();
      if (file.has_parent_path()) fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << text;
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(next())));
    } else if (word == "helper") {
      const fs::path file = path_of(next());
      std::ofstream(file, std::ios::binary) << start_helper();
    } else if (word == "die") {
      die();
    } else if (word == "exit") {
      return std::stoi(next());
    } else {
      put(stderr, "stub-child: unknown action " + word + "\n");
      return 91;
    }
  }
  return 0;
}
