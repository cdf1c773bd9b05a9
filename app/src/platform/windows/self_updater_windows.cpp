#include "platform/windows/self_updater_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/command_line.hpp"
#include "core/files.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/wide_text.hpp"
#include "platform/windows/paths.hpp"

namespace platform::windows_updater {

namespace fs = std::filesystem;
using namespace package_updater;

namespace {

// "<pid>:<handle>" of the process a started program replaces.
constexpr const wchar_t* kReplacesVariable = L"QUARVELIN_REPLACES";
constexpr std::string_view kLeftoverPrefix = ".";
constexpr std::string_view kArchiveExt = ".zip";

unsigned long move_file(const fs::path& from, const fs::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : ::GetLastError();
}

bool is_leftover_name(const fs::path& name) {
  return leftover_of(core::path_utf8(name), kLeftoverPrefix, kArchiveExt).has_value();
}

// Every file below `root` (links as files), relative to it, leaving out
// the leftovers of installs at its top. The program comes last, so that
// the folder is without it for the shortest time.
std::expected<std::vector<fs::path>, std::string> files_below(const fs::path& root, const fs::path& program) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && is_leftover_name(it->path().filename())) {
      it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(st)) files.push_back(it->path().lexically_relative(root));
  }
  if (ec) return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(root), ec.message()));
  std::sort(files.begin(), files.end());
  std::stable_partition(files.begin(), files.end(), [&](const fs::path& f) { return f != program; });
  return files;
}

// The listed files the folder holds, and its marker; the program last.
std::vector<fs::path> owned_files_present(const fs::path& installed, const std::set<std::string>& owned,
                                          const fs::path& program) {
  const fs::path marker = core::utf8_path(kInstallMarker);
  std::vector<fs::path> files{marker};
  for (const auto& rel : owned) {
    const fs::path f = core::utf8_path(rel).make_preferred();
    std::error_code ec;
    const auto st = fs::symlink_status(installed / f, ec);
    if (fs::exists(st) && !fs::is_directory(st)) files.push_back(f);
  }
  std::sort(files.begin(), files.end());
  std::stable_partition(files.begin(), files.end(), [&](const fs::path& f) { return f != program; });
  // The marker goes first, whatever the other names: a swap cut off midway
  // never leaves a folder holding a marker and every file it lists.
  std::stable_partition(files.begin(), files.end(), [&](const fs::path& f) { return f == marker; });
  return files;
}

struct Move {
  fs::path from, to;
};

// Renames with the seams; undone in reverse order when a later one fails.
class MoveLog {
 public:
  explicit MoveLog(const MoveSeams& seams) : seams_(seams) {}

  std::expected<void, unsigned long> move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    const unsigned long err = seams_.move ? seams_.move(from, to) : move_file(from, to);
    if (err != 0) return std::unexpected(err);
    done_.push_back({from, to});
    return {};
  }

  // Puts every moved file back; the text of each that could not be.
  std::string undo() {
    std::string failed;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it)
      if (const unsigned long err = seams_.move ? seams_.move(it->to, it->from) : move_file(it->to, it->from); err != 0)
        failed += fmt::format("; {} could not be put back: {}", core::path_utf8(it->from), core::windows_error_text(err));
    done_.clear();
    return failed;
  }

 private:
  const MoveSeams& seams_;
  std::vector<Move> done_;
};

// Moves the installed files aside into `parking`, then the fresh ones into
// their names. On failure every file is where it was before.
// Only the listed files of the installed folder move aside (with the
// marker, which the new one replaces); the rest of the folder is the
// player's and stays where it is.
std::expected<void, std::string> swap_files(const fs::path& fresh, const fs::path& installed, const fs::path& parking,
                                            const fs::path& program, const std::set<std::string>& owned,
                                            const MoveSeams& seams) {
  auto step = [&](std::string_view name) {
    if (seams.after_step) seams.after_step(name);
  };
  auto old_files = owned_files_present(installed, owned, program);
  auto new_files = files_below(fresh, program);
  if (!new_files) return std::unexpected(new_files.error());
  // The program first in, right after the old one went out; the marker
  // last, so an unpacked package still holding it was not wholly moved in.
  if (!new_files->empty()) std::rotate(new_files->rbegin(), new_files->rbegin() + 1, new_files->rend());
  const fs::path marker = core::utf8_path(kInstallMarker);
  std::stable_partition(new_files->begin(), new_files->end(), [&](const fs::path& f) { return f != marker; });

  MoveLog log(seams);
  for (const auto& f : old_files)
    if (auto moved = log.move(installed / f, parking / f); !moved) {
      const std::string undone = log.undo();
      return std::unexpected(fmt::format("failed to move {} aside: {}{}", core::path_utf8(installed / f),
                                         core::windows_error_text(moved.error()), undone));
    }
  step("aside");
  for (const auto& f : *new_files)
    if (auto moved = log.move(fresh / f, installed / f); !moved) {
      const std::string undone = log.undo();
      return std::unexpected(fmt::format("failed to move the new program into {}: {}{}",
                                         core::path_utf8(installed / f), core::windows_error_text(moved.error()),
                                         undone));
    }
  step("into place");
  return {};
}

bool holds_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!fs::is_directory(it->symlink_status(ec))) return true;
  return false;
}

// Deletes what it can; a file still in use (a program still running from
// the previous files) is handed to the system to delete at reboot, which
// only an administrator may ask, and is otherwise left for the next start.
std::size_t remove_or_schedule(const fs::path& leftover) {
  core::remove_tree_quietly(leftover);
  if (!exists_here(leftover)) return 0;
  std::size_t in_use = 0;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(leftover, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(it->symlink_status(ec))) {
      folders.push_back(it->path());
    } else {
      ++in_use;
      ::MoveFileExW(it->path().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
  }
  // Folders after the files they hold, deepest first.
  std::sort(folders.rbegin(), folders.rend());
  folders.push_back(leftover);
  for (const auto& f : folders) ::MoveFileExW(f.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return std::max<std::size_t>(in_use, 1);
}

std::uint64_t ticks(const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// A process that started after a leftover was last made or changed cannot
// have left it: its pid is that of one which ended (after a restart, any
// program may hold it). The slack covers file times coarser than the
// process clock (FAT keeps two seconds).
constexpr std::uint64_t kTimeSlack = 10ull * 10'000'000;  // in 100 ns

// Whether the process named in a leftover's name still runs: this process
// is not "another" (what it left itself is its own to clear), and one we
// may not even ask about is no launcher of this player's.
bool another_process_runs(long pid, const fs::path& leftover) {
  if (static_cast<DWORD>(pid) == ::GetCurrentProcessId()) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  const bool timed = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
  ::CloseHandle(h);
  if (!running) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!timed || !::GetFileAttributesExW(leftover.c_str(), GetFileExInfoStandard, &data)) return true;
  const std::uint64_t made = std::min(ticks(data.ftCreationTime), ticks(data.ftLastWriteTime));
  return ticks(created) <= made + kTimeSlack;
}

class WindowsInstaller final : public Installer {
 public:
  explicit WindowsInstaller(Settings settings) : settings_(std::move(settings)) {}

  std::expected<void, std::string> install(const fs::path& package, std::string_view version) override {
    const fs::path installed = settings_.install_dir;
    // An earlier install may have been cut off; its leftovers go first, all
    // but the package about to go in.
    (void)tidy_installation(installed, settings_.executable_name, package);
    auto ownership =
        read_ownership(installed, settings_.executable_name, settings_.user_folders, settings_.download_page);
    if (!ownership) return std::unexpected(ownership.error());
    // Inside the folder, so every move stays on its volume and is a rename.
    const std::string suffix = unique_suffix();
    StagePlan plan{.archive = package,
                   .staging = installed / core::utf8_path(fmt::format(".update-{}", suffix)),
                   .executable_name = settings_.executable_name,
                   .unpack = settings_.unpack,
                   .offered_version = std::string(version),
                   .runnable = runnable_program};
    const fs::path parking = installed / core::utf8_path(fmt::format(".old-{}", suffix));
    auto result = [&]() -> std::expected<void, std::string> {
      auto fresh = stage_package(plan);
      if (!fresh) return std::unexpected(fresh.error());
      core::remove_tree_quietly(plan.archive);
      auto incoming = read_marker(*fresh);
      if (!incoming) return std::unexpected(incoming.error());
      const auto owned = ownership->paths(*incoming);
      if (auto taken = name_taken(installed, owned, *incoming)) return std::unexpected(*taken);
      auto swapped = swap_files(*fresh, installed, parking, core::utf8_path(settings_.executable_name), owned,
                                settings_.seams);
      if (!swapped) return swapped;
      previous_ = parking;
      return {};
    }();
    core::remove_tree_quietly(plan.archive);
    // Files that could not be put back stay with the unpacked package: the
    // next start puts them back.
    if (!result && holds_files(parking)) return result;
    core::remove_tree_quietly(plan.staging);
    if (!result) core::remove_tree_quietly(parking);
    return result;
  }

  fs::path download_file() const override {
    return settings_.install_dir / core::utf8_path(fmt::format(".update-{}{}", unique_suffix(), kArchiveExt));
  }

  std::expected<void, std::string> restore_previous() override {
    if (previous_.empty()) return std::unexpected("no previous program to put back");
    const fs::path installed = settings_.install_dir;
    // The new files go aside under the old ones' suffix: a start after a
    // cut pairs the two halves as it pairs those of an install, and finds
    // one of the two programs in place.
    const std::string parked = core::path_utf8(previous_.filename());
    const fs::path aside = installed / core::utf8_path(".update-" + parked.substr(std::string_view(".old-").size()));
    core::remove_tree_quietly(aside);
    const fs::path program = core::utf8_path(settings_.executable_name);
    // What the failed install brought, by the list it wrote.
    auto now = read_marker(installed);
    const auto owned = Ownership{now ? *now : InstallMarker{}, settings_.executable_name}.paths({});
    auto swapped = swap_files(previous_, installed, aside, program, owned, settings_.seams);
    if (!swapped) return swapped;
    remove_or_schedule(aside);  // the new program, which did not start
    core::remove_tree_quietly(previous_);
    previous_.clear();
    return {};
  }

  void discard_previous() override {
    if (previous_.empty()) return;
    // The running program is among these files: what is in use stays for
    // the next start.
    remove_or_schedule(previous_);
    previous_.clear();
  }

 private:
  Settings settings_;
  // The previous program's files after an install, until put back or let go.
  fs::path previous_;
};

}  // namespace

std::unique_ptr<SelfUpdaterBuilder> make_builder(SelfUpdaterDefaults defaults, Settings settings) {
  const FeedSettings feed = settings;
  return package_updater::make_builder(std::move(defaults), feed, [settings = std::move(settings)] {
    return std::make_unique<WindowsInstaller>(settings);
  });
}

bool runnable_program(const fs::path& exe) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(exe, ec))) return false;
  const int fd = core::os::open_read(exe);
  if (fd < 0) return false;
  unsigned char head[4096] = {};
  const auto n = core::os::read_at(fd, head, sizeof head, 0);
  core::os::close(fd);
  if (n < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  const std::size_t pe = head[0x3c] | head[0x3d] << 8 | head[0x3e] << 16 | static_cast<std::size_t>(head[0x3f]) << 24;
  if (pe + 24 > static_cast<std::size_t>(n)) return false;
  if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return false;
  const unsigned machine = head[pe + 4] | head[pe + 5] << 8;
  const unsigned characteristics = head[pe + 22] | head[pe + 23] << 8;
  return machine == IMAGE_FILE_MACHINE_AMD64 && (characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) &&
         !(characteristics & IMAGE_FILE_DLL);
}

namespace {

// The folder of an unpacked package that its files still move in from: the
// one holding the package's marker, which moves in last.
fs::path staged_root(const fs::path& staging) {
  std::error_code ec;
  if (exists_here(staging / kInstallMarker)) return staging;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(staging, ec)) entries.push_back(e.path());
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) return entries[0];
  return staging;
}

// Moves every file below `from` to the same place below `to`, the marker
// last; the names of those that would not move.
std::vector<std::string> move_all(const fs::path& from, const fs::path& to) {
  std::vector<std::string> stuck;
  auto files = files_below(from, {});
  if (!files) return {files.error()};
  const fs::path marker = core::utf8_path(kInstallMarker);
  std::stable_partition(files->begin(), files->end(), [&](const fs::path& f) { return f != marker; });
  for (const auto& file : *files) {
    std::error_code ec;
    fs::create_directories((to / file).parent_path(), ec);
    if (const unsigned long err = move_file(from / file, to / file); err != 0)
      stuck.push_back(fmt::format("{} ({})", core::path_utf8(to / file), core::windows_error_text(err)));
  }
  return stuck;
}

// Whether the folder holds its marker, a list in it, the program and every
// listed file at its listed size. A marker without a list says too little.
bool holds_its_list(const fs::path& dir, const fs::path& program) {
  auto marker = read_marker(dir);
  if (!marker || !marker->listed() || !runnable_program(dir / program)) return false;
  return std::all_of(marker->files.begin(), marker->files.end(), [&](const OwnedFile& f) {
    std::error_code ec;
    const fs::path p = dir / core::utf8_path(f.path).make_preferred();
    return fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) == f.size && !ec;
  });
}

}  // namespace

Tidied tidy_installation(const fs::path& install_dir, const std::string& executable_name, const fs::path& keep) {
  Tidied out;
  struct Found {
    Leftover kind;
    fs::path path;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto kind = leftover_of(core::path_utf8(it->path().filename()), kLeftoverPrefix, kArchiveExt);
    if (kind && it->path() != keep && !another_process_runs(kind->pid, it->path()))
      found.push_back({*kind, it->path()});
  }
  const fs::path exe = core::utf8_path(executable_name);
  std::set<fs::path> kept;
  // A swap (an install's, or the put-back of the previous program when the
  // new one would not start) moves the marker out first and in last: a
  // folder holding a marker and every file it lists was not cut off
  // midway, or a package was unpacked over it since. Whatever lies beside
  // it then is superseded, and nothing moves over the files in place.
  const bool whole = holds_its_list(install_dir, exe);
  // Otherwise the two halves of the swap share a suffix: what was moved
  // aside (".old-") and what moves in or came out (".update-"). The program
  // moves last out and first in: when the program in place is not the one
  // moved aside (it may be the one running this), the files of the
  // ".update-" half go in; otherwise those moved aside go back. A half
  // moved aside alone, with no marker in place (a put-back cut off under an
  // earlier version, whose halves had two suffixes), goes back.
  for (const auto& f : found) {
    if (whole || !f.kind.parked) continue;
    const std::string name = core::path_utf8(f.path.filename());
    const fs::path staging = install_dir / core::utf8_path(".update-" + name.substr(std::string_view(".old-").size()));
    const bool paired = holds_files(staging);
    if (!paired && (exists_here(install_dir / kInstallMarker) || !holds_files(f.path))) continue;
    const bool swapped = paired && exists_here(f.path / exe) && exists_here(install_dir / exe);
    auto stuck = swapped ? move_all(staged_root(staging), install_dir) : move_all(f.path, install_dir);
    out.mended = swapped ? Tidied::Mended::finished : Tidied::Mended::undone;
    if (!stuck.empty()) {
      // Both halves stay for the next start to try again.
      out.stuck.insert(out.stuck.end(), stuck.begin(), stuck.end());
      kept.insert(f.path);
      kept.insert(staging);
    }
  }
  for (const auto& f : found)
    if (exists_here(f.path) && !kept.contains(f.path)) {
      const std::size_t in_use = remove_or_schedule(f.path);
      out.in_use += in_use;
      if (in_use == 0) ++out.removed;
    }
  return out;
}

StartedProgram::~StartedProgram() { ::CloseHandle(process_); }

unsigned long StartedProgram::pid() const { return ::GetProcessId(process_); }

std::optional<unsigned long> StartedProgram::ended_within(std::chrono::milliseconds wait) const {
  if (::WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  return code;
}

std::expected<std::unique_ptr<StartedProgram>, std::string> start_replacement(const fs::path& exe,
                                                                            const std::vector<std::string>& args,
                                                                            void* replaced,
                                                                            std::chrono::milliseconds grace) {
  const std::string exe_text = core::path_utf8(exe);
  auto line = core::windows_command_line(exe_text, args);
  if (!line) return std::unexpected(fmt::format("failed to start {}: {}", exe_text, line.error()));
  std::wstring command = core::widen(*line);

  // Only this handle is inherited: the new program waits on it.
  HANDLE waitable = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), replaced, ::GetCurrentProcess(), &waitable,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0))
    return std::unexpected(
        fmt::format("failed to start {}: {}", exe_text, core::windows_error_text(::GetLastError())));
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool attrs_ready = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                     ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &waitable,
                                                 sizeof waitable, nullptr, nullptr);
  const std::wstring value = core::widen(fmt::format("{}:{}", ::GetProcessId(replaced),
                                                     reinterpret_cast<std::uintptr_t>(waitable)));
  ::SetEnvironmentVariableW(kReplacesVariable, value.c_str());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs_ready ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  const BOOL ok = attrs_ready && ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                                                  CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                                  nullptr, &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  ::SetEnvironmentVariableW(kReplacesVariable, nullptr);
  if (attrs_ready) ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(waitable);
  if (!ok) return std::unexpected(fmt::format("failed to start {}: {}", exe_text, core::windows_error_text(err)));
  ::CloseHandle(pi.hThread);
  auto started = std::make_unique<StartedProgram>(pi.hProcess);
  if (auto code = started->ended_within(grace))
    return std::unexpected(fmt::format("{} ended at once with exit code {}", exe_text, *code));
  return started;
}

bool wait_for_replaced_process(std::chrono::milliseconds limit) {
  wchar_t value[64] = {};
  const DWORD n = ::GetEnvironmentVariableW(kReplacesVariable, value, 64);
  if (n == 0 || n >= 64) return false;
  // Not for what this program starts later.
  ::SetEnvironmentVariableW(kReplacesVariable, nullptr);
  wchar_t* colon = nullptr;
  const unsigned long pid = std::wcstoul(value, &colon, 10);
  if (*colon != L':') return false;
  wchar_t* end = nullptr;
  const unsigned long long handle = std::wcstoull(colon + 1, &end, 10);
  if (end == colon + 1 || *end != L'\0') return false;
  HANDLE process = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
  // A variable passed on by some other program names no handle of ours.
  if (pid == 0 || ::GetProcessId(process) != pid) return false;
  const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

std::vector<std::string> current_process_args() {
  auto args = platform::win::command_line_args();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace platform::windows_updater
