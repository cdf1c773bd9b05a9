#include "platform/linux/self_updater_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/os_file.hpp"

namespace platform::linux_updater {

namespace fs = std::filesystem;

namespace {

using namespace package_updater;

std::string errno_text(int err) { return std::strerror(err); }

// A regular file (not a link) that its owner may run.
bool runnable(const fs::path& exe) {
  std::error_code ec;
  auto st = fs::symlink_status(exe, ec);
  return !ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// When the process started, on the clock of file times; none when it has
// ended or is not ours to look at.
std::optional<std::int64_t> process_start(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The start, in clock ticks after boot, is the 20th field after the name.
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0 || field.empty() ||
      !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::int64_t ticks = std::stoll(field);
  struct timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  return nanoseconds(real) - nanoseconds(boot) + ticks * (1'000'000'000 / ticks_per_second);
}

// A process that started after a leftover came to be under its name cannot
// have left it: its pid is that of one which ended (after a restart, any
// program may hold it). A moved-aside folder came to be when it was renamed
// (its status change); one made afresh when it was made or last written.
// The slack covers file times coarser than the process clock.
constexpr std::int64_t kTimeSlack = std::int64_t{10} * 1'000'000'000;

// Whether the process named in a leftover's name still runs. This process
// is not "another": after the relaunch it has the pid of the process that
// installed, and what that one left is ours to clear. Another user's
// process is no launcher of this player's.
bool another_process_runs(pid_t pid, const fs::path& leftover, bool parked) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0) return false;
  const auto started = process_start(pid);
  struct stat st{};
  if (!started || ::lstat(leftover.c_str(), &st) != 0) return true;
  const std::int64_t made =
      parked ? nanoseconds(st.st_ctim) : std::min(nanoseconds(st.st_ctim), nanoseconds(st.st_mtim));
  return *started <= made + kTimeSlack;
}

// Where the old program ended up: normally parking; the fresh path when
// the exchange worked but moving it on did not.
std::expected<fs::path, std::string> swap_to(const fs::path& fresh, const fs::path& installed, const fs::path& parking,
                                             const SwapSeams& seams) {
  auto step = [&](std::string_view name) {
    if (seams.after_step) seams.after_step(name);
  };
  const int exchange_error =
      seams.exchange ? seams.exchange(fresh, installed)
                     : (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno);
  if (exchange_error == 0) {
    step("exchanged");
    std::error_code ec;
    fs::rename(fresh, parking, ec);
    if (ec) return fresh;
    step("parked");
    return parking;
  }
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP)
    return std::unexpected(fmt::format("failed to swap {} into place: {}", installed.string(), errno_text(exchange_error)));
  // Between these two renames there is no program folder; a crash there is
  // mended by tidy_installation at the next start.
  std::error_code ec;
  fs::rename(installed, parking, ec);
  if (ec) return std::unexpected(fmt::format("failed to move {} aside: {}", installed.string(), ec.message()));
  step("aside");
  fs::rename(fresh, installed, ec);
  if (ec) {
    std::error_code back;
    fs::rename(parking, installed, back);
    return std::unexpected(fmt::format("failed to move the new program into {}: {}", installed.string(), ec.message()));
  }
  step("into place");
  return parking;
}

// True when an owned path lies at or below rel.
bool holds_owned(const std::set<std::string>& owned, const std::string& rel) {
  const std::string prefix = rel + "/";
  const auto below = owned.lower_bound(prefix);
  return owned.contains(rel) || (below != owned.end() && below->starts_with(prefix));
}

// What to do with an entry whose name `to` already has.
enum class Taken { refuse, skip };

// The entries of `from` that are not the launcher's, as the highest paths
// that hold nothing of it, relative to `from`; an entry that would land on
// something `to` already has is refused, or left out.
std::expected<std::vector<std::string>, std::string> unlisted_entries(const fs::path& from,
                                                                     const std::set<std::string>& owned,
                                                                     const fs::path& to, Taken taken) {
  std::vector<std::string> out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? from : from / dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string rel = dir.empty() ? name : dir + "/" + name;
      if (rel == kInstallMarker) continue;
      const auto st = it->symlink_status(ec);
      if (ec) break;
      const bool folder = fs::is_directory(st);
      if (owned.contains(rel) && !folder) continue;
      if (folder && (holds_owned(owned, rel) || fs::is_directory(fs::symlink_status(to / rel, ec)))) {
        pending.push_back(rel);
        continue;
      }
      if (exists_here(to / rel) && taken == Taken::skip) continue;
      if (exists_here(to / rel))
        return std::unexpected(fmt::format("{} is not the launcher's, and the new version brings something of that "
                                           "name; move it elsewhere and try again",
                                           (from / rel).string()));
      out.push_back(rel);
    }
    if (ec) return std::unexpected(fmt::format("failed to read {}: {}", (from / dir).string(), ec.message()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Moves entries from one folder to the other; on a failure puts back what
// moved and says why.
std::expected<void, std::string> carry(const std::vector<std::string>& entries, const fs::path& from,
                                       const fs::path& to) {
  std::vector<std::string> moved;
  for (const auto& rel : entries) {
    std::error_code ec;
    fs::create_directories((to / rel).parent_path(), ec);
    fs::rename(from / rel, to / rel, ec);
    if (ec) {
      for (const auto& back : moved) {
        std::error_code ignored;
        fs::rename(to / back, from / back, ignored);
      }
      return std::unexpected(fmt::format("failed to keep {} in the new folder: {}", (from / rel).string(), ec.message()));
    }
    moved.push_back(rel);
  }
  return {};
}

// What the program folder `dir` owns by its own marker; an older marker
// owns the known files.
std::set<std::string> owned_by_marker(const fs::path& dir, const std::string& exe) {
  auto marker = read_marker(dir);
  Ownership own{marker ? *marker : InstallMarker{}, exe};
  return own.paths({});
}

// Puts back into the program folder what an interrupted install left in a
// copy of it: every entry that copy's list does not name, where the
// program folder has nothing of that name. False when something could not
// be moved: the copy must stay then, or it would take that with it.
bool carry_back_unlisted(const fs::path& copy, const fs::path& install_dir, const std::string& exe) {
  if (!exists_here(copy / kInstallMarker)) return true;
  auto theirs = unlisted_entries(copy, owned_by_marker(copy, exe), install_dir, Taken::skip);
  if (!theirs) return false;
  bool all = true;
  for (const auto& rel : *theirs) {
    std::error_code ec;
    fs::create_directories((install_dir / rel).parent_path(), ec);
    fs::rename(copy / rel, install_dir / rel, ec);
    all = all && !ec;
  }
  return all;
}

class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(Settings settings) : settings_(std::move(settings)) {}

  void step(std::string_view name) const {
    if (settings_.seams.after_step) settings_.seams.after_step(name);
  }

  std::expected<void, std::string> install(const fs::path& package, std::string_view version) override {
    const fs::path installed = settings_.install_dir;
    const std::string& exe = settings_.executable_name;
    // An earlier install may have been cut off; its leftovers go first,
    // all but the package about to go in.
    (void)tidy_installation(installed, exe, package);
    auto ownership = read_ownership(installed, exe, settings_.user_folders, settings_.download_page);
    if (!ownership) return std::unexpected(ownership.error());
    const fs::path parent = installed.parent_path();
    const std::string name = installed.filename().string();
    const std::string suffix = unique_suffix();
    StagePlan plan{.archive = package,
                   .staging = parent / fmt::format(".{}.update-{}", name, suffix),
                   .executable_name = exe,
                   .unpack = settings_.unpack,
                   .offered_version = std::string(version),
                   .runnable = runnable};
    const fs::path parking = parent / fmt::format(".{}.old-{}", name, suffix);

    fs::path previous;
    auto result = [&]() -> std::expected<void, std::string> {
      auto fresh = stage_package(plan);
      if (!fresh) return std::unexpected(fresh.error());
      auto incoming = read_marker(*fresh);
      if (!incoming) return std::unexpected(incoming.error());
      const auto owned = ownership->paths(*incoming);
      if (auto taken = name_taken(installed, owned, *incoming)) return std::unexpected(*taken);
      // The folder is swapped whole, so the player's entries go over into
      // the new one first; the parked copy then holds only the launcher's.
      auto theirs = unlisted_entries(installed, owned, *fresh, Taken::refuse);
      if (!theirs) return std::unexpected(theirs.error());
      if (auto kept = carry(*theirs, installed, *fresh); !kept) return kept;
      step("carried over");
      auto old = swap_to(*fresh, installed, parking, settings_.seams);
      if (!old) {
        (void)carry(*theirs, *fresh, installed);
        return std::unexpected(old.error());
      }
      previous = *old;
      // The swap is done whatever this says; a failed flush only weakens it.
      core::os::flush_folder(parent);
      return {};
    }();
    core::remove_tree_quietly(plan.archive);
    if (previous != plan.staging && !previous.string().starts_with(plan.staging.string() + "/"))
      core::remove_tree_quietly(plan.staging);
    if (!previous.empty()) previous_ = previous;
    return result;
  }

  fs::path download_file() const override {
    const fs::path installed = settings_.install_dir;
    return installed.parent_path() /
           fmt::format(".{}.update-{}.tar.gz", installed.filename().string(), unique_suffix());
  }

  std::expected<void, std::string> restore_previous() override {
    if (previous_.empty()) return std::unexpected("no previous program to put back");
    const fs::path installed = settings_.install_dir;
    const fs::path aside =
        installed.parent_path() / fmt::format(".{}.update-{}", installed.filename().string(), unique_suffix());
    // The player's entries stay with the folder that goes back in place.
    auto theirs =
        unlisted_entries(installed, owned_by_marker(installed, settings_.executable_name), previous_, Taken::refuse);
    if (!theirs) return std::unexpected(theirs.error());
    if (auto kept = carry(*theirs, installed, previous_); !kept) return kept;
    auto moved = swap_to(previous_, installed, aside, settings_.seams);
    if (!moved) {
      (void)carry(*theirs, previous_, installed);
      return std::unexpected(moved.error());
    }
    core::remove_tree_quietly(*moved);  // the new program, which did not start
    previous_.clear();
    core::os::flush_folder(installed.parent_path());
    return {};
  }

  void discard_previous() override {
    if (previous_.empty()) return;
    core::remove_tree_quietly(previous_);
    previous_.clear();
  }

 private:
  Settings settings_;
  // The previous program after an install, until it is put back or let go.
  fs::path previous_;
};

}  // namespace

Tidied tidy_installation(const fs::path& install_dir, const std::string& executable_name, const fs::path& keep) {
  Tidied out;
  const std::string folder = install_dir.filename().string();
  struct Found {
    Leftover kind;
    fs::path path;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    auto kind = leftover_of(it->path().filename().string(), fmt::format(".{}.", folder), ".tar.gz");
    if (kind && it->path() != keep && !another_process_runs(kind->pid, it->path(), kind->parked))
      found.push_back({*kind, it->path()});
  }
  if (!exists_here(install_dir)) {
    // The previous program ran before; the new one only if nothing else is whole.
    for (bool parked : {true, false})
      for (const auto& f : found) {
        if (out.restored || f.kind.archive || f.kind.parked != parked) continue;
        auto root = program_root(f.path, executable_name);
        if (!root || !runnable(*root / executable_name)) continue;
        std::error_code moved;
        fs::rename(*root, install_dir, moved);
        if (!moved) out.restored = f.path;
      }
  }
  // A copy may hold the player's entries, carried over before a swap that
  // never came: they go back before the copy goes.
  std::set<fs::path> holding;
  if (exists_here(install_dir))
    for (const auto& f : found)
      if (!f.kind.archive && exists_here(f.path))
        if (auto root = program_root(f.path, executable_name); root && *root != install_dir)
          if (!carry_back_unlisted(*root, install_dir, executable_name)) holding.insert(f.path);
  for (const auto& f : found)
    if (exists_here(f.path) && !holding.contains(f.path)) {
      core::remove_tree_quietly(f.path);
      ++out.removed;
    }
  return out;
}

std::string platform_key(const Settings& settings) { return package_updater::platform_key(settings.target, settings.arch); }

std::unique_ptr<SelfUpdaterBuilder> make_builder(SelfUpdaterDefaults defaults, Settings settings) {
  const package_updater::FeedSettings feed = settings;
  return package_updater::make_builder(std::move(defaults), feed, [settings = std::move(settings)] {
    return std::make_unique<LinuxInstaller>(settings);
  });
}

std::expected<void, std::string> exec_program(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return std::unexpected(fmt::format("failed to start {}: {}", executable.string(), errno_text(errno)));
}

std::vector<std::string> current_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace platform::linux_updater
