// A stand-in for Java's Windows launcher where it reads paths: an ANSI
// main(), its home found through GetModuleFileNameA (it needs bin\java.dll
// there), and every path of its command line opened through the ANSI calls,
// so a letter outside the active code page arrives as '?' and is not found,
// as with the real one. Used by the launch tests under Wine.
//
//   -version                    prints a version line as Java does
//   -cp / -p <a;b;...>          each entry must exist
//   -D<natives key>=<folder>    the folder must exist by its absolute path
//                               (Java loads native libraries by it)
//   --gameDir / --assetsDir <folder>
//   -jar <file> --install-client <folder>
//                               the "installer": each line of the file is a
//                               path to create below the folder
// Prints one line per path and "ansijava: all found" when nothing is
// missing; exits 0 then, 3 when something is missing, 2 without java.dll.
//
// Built with ANSIJAVA_PLANTED it is a java.exe someone planted where the
// launcher must never look: it leaves "planted-ran" beside itself and
// answers -version with a Java of its own.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int missing = 0;

std::string parent(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool exists(const std::string& path, bool folder) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return folder == ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

void check(const char* kind, const std::string& path, bool folder) {
  const bool found = exists(path, folder);
  if (!found) ++missing;
  std::printf("ansijava: %s %s %s\n", found ? "found" : "missing", kind, path.c_str());
}

void check_list(const char* kind, const std::string& list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = list.find(';', start);
    const std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty()) check(kind, entry, !exists(entry, false) && exists(entry, true));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// As Java's System.load: the absolute path, made with the ANSI calls.
void check_natives(const std::string& folder) {
  char full[MAX_PATH];
  const DWORD n = ::GetFullPathNameA(folder.c_str(), MAX_PATH, full, nullptr);
  check("natives", n > 0 && n < MAX_PATH ? std::string(full) : folder, true);
}

std::string read_all(const std::string& path) {
  std::string out;
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return out;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  ::CloseHandle(file);
  return out;
}

void install(const std::string& jar, const std::string& root) {
  const std::string listing = read_all(jar);
  std::size_t start = 0;
  while (start < listing.size()) {
    auto end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string rel = listing.substr(start, end - start);
    if (!rel.empty() && rel.back() == '\r') rel.pop_back();
    start = end + 1;
    if (rel.empty()) continue;
    const std::string path = root + "\\" + rel;
    std::string folder = parent(path);
    std::vector<std::string> chain;
    for (; !folder.empty() && !exists(folder, true); folder = parent(folder)) chain.push_back(folder);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) ::CreateDirectoryA(it->c_str(), nullptr);
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      ++missing;
      std::printf("ansijava: cannot write %s\n", path.c_str());
      continue;
    }
    ::CloseHandle(file);
    std::printf("ansijava: wrote %s\n", path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  char module[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, module, MAX_PATH);
#ifdef ANSIJAVA_PLANTED
  const std::string mark = parent(std::string(module, n)) + "\\planted-ran";
  HANDLE ran = ::CreateFileA(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ran != INVALID_HANDLE_VALUE) ::CloseHandle(ran);
  std::fprintf(stderr, "openjdk version \"99.0.1\" 2030-01-01\nOpenJDK Runtime Environment (planted)\n");
  (void)argc;
  (void)argv;
  return 0;
#endif
  const std::string home = parent(parent(std::string(module, n)));
  // "-version" prints what Java prints, on standard error only.
  bool version = false;
  for (int i = 1; i < argc; ++i) version = version || std::string(argv[i]) == "-version";
  if (!version) std::printf("ansijava: home %s\n", home.c_str());
  if (!exists(home + "\\bin\\java.dll", false)) {
    std::fprintf(stderr, "Error: could not find java.dll\nError: Could not find Java SE Runtime Environment.\n");
    return 2;
  }

  std::string jar;
  std::string install_root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-version") {
      std::fprintf(stderr, "openjdk version \"21.0.5\" 2024-10-15\nOpenJDK Runtime Environment (stand-in)\n");
      return 0;
    }
    if ((arg == "-cp" || arg == "-classpath" || arg == "--class-path") && has_value) {
      check_list("classpath", argv[++i]);
    } else if ((arg == "-p" || arg == "--module-path") && has_value) {
      check_list("modulepath", argv[++i]);
    } else if (arg.rfind("-D", 0) == 0 && arg.find('=') != std::string::npos) {
      const std::string key = arg.substr(2, arg.find('=') - 2);
      const std::string value = arg.substr(arg.find('=') + 1);
      if (key == "java.library.path" || key == "jna.tmpdir" || key == "org.lwjgl.system.SharedLibraryExtractPath" ||
          key == "io.netty.native.workdir")
        check_natives(value);
    } else if (arg == "--gameDir" && has_value) {
      check("gameDir", argv[++i], true);
    } else if (arg == "--assetsDir" && has_value) {
      check("assetsDir", argv[++i], true);
    } else if (arg == "-jar" && has_value) {
      jar = argv[++i];
      check("jar", jar, false);
    } else if (arg == "--install-client" && has_value) {
      install_root = argv[++i];
      check("installRoot", install_root, true);
    }
  }
  if (!jar.empty() && !install_root.empty() && missing == 0) install(jar, install_root);
  if (missing == 0) std::printf("ansijava: all found\n");
  std::fflush(stdout);
  return missing == 0 ? 0 : 3;
}
