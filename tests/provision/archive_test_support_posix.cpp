/*
 * Implements the archive test helpers on POSIX. run_program starts tools directly with
 * posix_spawnp. fixtures() builds the shared fixture folder once per script content, beside the
 * test binary. scratch_dir() hands out numbered folders under one mkdtemp root, which an atexit
 * handler deletes. snapshot() turns a tree into a sorted map of text descriptions. fixtures() runs
 * its script through run_program and reads it with read_file, and the scratch root sits in a
 * file-scope variable shared by scratch_dir and its clean-up handler.
 */
#include "provision/archive_test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace archive_test {

namespace fs = std::filesystem;

int run_program(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  // The spawn API takes non-const char*. The strings in argv outlive the call, so these pointers
  // stay valid.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is discarded; stderr still reaches the test log, so a failing tool's message is
  // kept.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Changes the child's working folder, not this process's.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure, like a child killed by a signal below, gives -1.
  if (rc != 0) return -1;
  int status = 0;
  // Retry when a signal interrupts the wait; any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path& fixtures() {
  static const fs::path dir = [] {
    fs::path script = fs::path(TESTDATA_DIR) / "archive" / "make_fixtures.py";
    std::string text = read_file(script);
    if (text.empty()) throw std::runtime_error("fixture script missing: " + script.string());
    // The test binary's folder, found through /proc/self/exe, so each build tree keeps its own
    // fixtures.
    fs::path home = fs::read_symlink("/proc/self/exe").parent_path();
    // The name carries a hash of the script text, so editing the script leads to a new folder
    // instead of reusing old fixtures.
    fs::path ready = home / fmt::format("archive-fixtures-{:016x}", std::hash<std::string>{}(text));
    // .done is written before the rename, so its presence means the folder is complete.
    if (fs::exists(ready / ".done")) return ready;
    // Build beside, then rename: a parallel test process sees all or nothing.
    fs::path tmp = home / fmt::format("archive-fixtures-tmp-{}", ::getpid());
    // Clears leftovers from an earlier process that had the same pid.
    fs::remove_all(tmp);
    if (run_program({"python3", script.string(), tmp.string()}) != 0)
      throw std::runtime_error("fixture script failed");
    std::ofstream(tmp / ".done") << "ok\n";
    std::error_code ec;
    fs::rename(tmp, ready, ec);
    if (ec) fs::remove_all(tmp);  // another process got there first
    // Also covers a rename that failed for another reason than losing the race.
    if (!fs::exists(ready / ".done")) throw std::runtime_error("fixtures not ready");
    return ready;
  }();
  return dir;
}

namespace {

fs::path g_scratch_root;

void remove_scratch_root() {
  std::error_code ec;
  // Read-only folders from archives must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(g_scratch_root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Iteration visits a folder before entering it, so adding owner rwx here lets the iterator
    // open it and lets remove_all delete its children. The error_code overloads keep the exit
    // handler from throwing.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(g_scratch_root, ec);
}

}  // namespace

fs::path scratch_dir() {
  if (g_scratch_root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "archive-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_scratch_root = tmpl;
    // Registered only on the first call, so the whole root is removed once at normal exit.
    std::atexit(remove_scratch_root);
  }
  static int counter = 0;
  // Folders are numbered 0, 1, 2, … in call order within this process; the mkdtemp root keeps
  // separate processes apart.
  fs::path dir = g_scratch_root / std::to_string(counter++);
  fs::create_directories(dir);
  return dir;
}

std::map<std::string, std::string> snapshot(const fs::path& root, TreeOptions opts) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::string desc;
    if (S_ISLNK(st.st_mode)) {
      desc = "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      desc = fmt::format("dir {:o}", st.st_mode & 0777);
    } else {
      // Only the 0777 bits are kept, printed in octal. For example, mode 0100644 with content "hi"
      // gives "file 644 hi".
      desc = fmt::format("file {:o} {}", st.st_mode & 0777, read_file(it->path()));
    }
    // Whole seconds only, so sub-second differences do not show.
    if (opts.with_times) desc += fmt::format(" @{}", static_cast<long long>(st.st_mtim.tv_sec));
    // Keyed by relative path in a std::map, so two snapshots compare equal whatever order the
    // folder listing had.
    out[rel] = desc;
  }
  return out;
}

}  // namespace archive_test
