#include "platform/linux/self_updater_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// This process is not "another": after the relaunch it has the pid of the
// process that installed, and what that one left is ours to clear.
bool another_process_runs(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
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

class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(Settings settings) : settings_(std::move(settings)) {}

  std::expected<void, std::string> install(const std::string& bytes) override {
    const fs::path installed = settings_.install_dir;
    const std::string& exe = settings_.executable_name;
    // An earlier install may have been cut off; its leftovers go first.
    (void)tidy_installation(installed, exe);
    std::error_code ec;
    if (!fs::is_regular_file(installed / kInstallMarker, ec))
      return std::unexpected(not_an_installation(installed, settings_.download_page));
    const fs::path parent = installed.parent_path();
    const std::string name = installed.filename().string();
    const std::string suffix = unique_suffix();
    StagePlan plan{.archive = parent / fmt::format(".{}.update-{}.tar.gz", name, suffix),
                   .staging = parent / fmt::format(".{}.update-{}", name, suffix),
                   .executable_name = exe,
                   .unpack = settings_.unpack,
                   .runnable = runnable};
    const fs::path parking = parent / fmt::format(".{}.old-{}", name, suffix);

    fs::path previous;
    auto result = [&]() -> std::expected<void, std::string> {
      auto fresh = stage_package(plan, bytes);
      if (!fresh) return std::unexpected(fresh.error());
      auto old = swap_to(*fresh, installed, parking, settings_.seams);
      if (!old) return std::unexpected(old.error());
      previous = *old;
      // The swap is done whatever this says; a failed flush only weakens it.
      core::os::flush_folder(parent);
      return {};
    }();
    remove_quietly(plan.archive);
    if (previous != plan.staging && !previous.string().starts_with(plan.staging.string() + "/"))
      remove_quietly(plan.staging);
    if (!previous.empty()) previous_ = previous;
    return result;
  }

  std::expected<void, std::string> restore_previous() override {
    if (previous_.empty()) return std::unexpected("no previous program to put back");
    const fs::path installed = settings_.install_dir;
    const fs::path aside =
        installed.parent_path() / fmt::format(".{}.update-{}", installed.filename().string(), unique_suffix());
    auto moved = swap_to(previous_, installed, aside, settings_.seams);
    if (!moved) return std::unexpected(moved.error());
    remove_quietly(*moved);  // the new program, which did not start
    previous_.clear();
    core::os::flush_folder(installed.parent_path());
    return {};
  }

  void discard_previous() override {
    if (previous_.empty()) return;
    remove_quietly(previous_);
    previous_.clear();
  }

 private:
  Settings settings_;
  // The previous program after an install, until it is put back or let go.
  fs::path previous_;
};

}  // namespace

Tidied tidy_installation(const fs::path& install_dir, const std::string& executable_name) {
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
    if (kind && !another_process_runs(kind->pid)) found.push_back({*kind, it->path()});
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
  for (const auto& f : found)
    if (exists_here(f.path)) {
      remove_quietly(f.path);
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
