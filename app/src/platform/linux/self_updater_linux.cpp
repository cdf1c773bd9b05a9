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

#include "core/files.hpp"
#include "core/random.hpp"
#include "platform/minisign.hpp"
#include "platform/semver.hpp"

namespace platform::linux_updater {

namespace fs = std::filesystem;

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool http_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Offers only a higher version than the running one.
bool higher_version(std::string_view current, const UpdateRelease& offered) {
  auto now = parse_semver(current);
  auto next = parse_semver(offered.version);
  return now && next && compare_semver(*next, *now) > 0;
}

std::optional<std::string> text_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A feed's answer: the release for this target, or why it is unusable.
std::expected<UpdateRelease, std::string> read_release(std::string_view body, const std::string& key) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the answer is not a JSON object");
  UpdateRelease release;
  auto version = text_field(doc, "version");
  if (!version) return std::unexpected("the answer has no version");
  auto parsed = parse_semver(*version);
  if (!parsed) return std::unexpected(parsed.error());
  release.version = version->starts_with('v') ? version->substr(1) : *version;
  release.notes = text_field(doc, "notes");
  release.date = text_field(doc, "pub_date");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(key) || !(*platforms)[key].is_object())
    return std::unexpected(fmt::format("the answer offers nothing for {}", key));
  const auto& entry = (*platforms)[key];
  auto url = text_field(entry, "url");
  auto signature = text_field(entry, "signature");
  if (!url || !signature) return std::unexpected(fmt::format("the {} entry needs a url and a signature", key));
  if (!http_address(*url)) return std::unexpected(fmt::format("the package address {} is not http or https", *url));
  release.download_url = *url;
  release.signature = *signature;
  return release;
}

std::string errno_text(int err) { return std::strerror(err); }

// "<pid>-<8 hex>", the pattern the start-up sweep knows as ours.
std::string unique_suffix() { return fmt::format("{}-{:08x}", ::getpid(), core::random_u32()); }

// Removes a path whatever it holds; failures only leave clutter behind.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A regular file (not a link) that its owner may run.
bool runnable(const fs::path& exe) {
  std::error_code ec;
  auto st = fs::symlink_status(exe, ec);
  return !ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The folder of an unpacked package that holds the program: the package's
// top, or its single folder when it packs the folder itself.
std::optional<fs::path> program_root(const fs::path& unpacked, const std::string& executable_name) {
  if (exists_here(unpacked / executable_name)) return unpacked;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) entries.push_back(e.path());
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec)) &&
      exists_here(entries[0] / executable_name))
    return entries[0];
  return std::nullopt;
}

// One of our leftovers beside the program's folder, by its name:
// ".<folder>.update-<pid>-<8 hex>[.tar.gz]" or ".<folder>.old-<pid>-<8 hex>".
struct Leftover {
  bool parked = false;   // the previous program (".old-")
  bool archive = false;  // the downloaded package
  pid_t pid = 0;
};

std::optional<Leftover> leftover_of(std::string_view file, std::string_view folder) {
  const std::string head = fmt::format(".{}.", folder);
  if (!file.starts_with(head)) return std::nullopt;
  file.remove_prefix(head.size());
  Leftover l;
  if (file.starts_with("old-")) {
    l.parked = true;
    file.remove_prefix(4);
  } else if (file.starts_with("update-")) {
    file.remove_prefix(7);
    if (file.ends_with(".tar.gz")) {
      l.archive = true;
      file.remove_suffix(7);
    }
  } else {
    return std::nullopt;
  }
  const auto dash = file.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9 || file.size() != dash + 9) return std::nullopt;
  const auto pid = file.substr(0, dash);
  const auto hex = file.substr(dash + 1);
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  l.pid = static_cast<pid_t>(std::stol(std::string(pid)));
  return l;
}

// This process is not "another": after the relaunch it has the pid of the
// process that installed, and what that one left is ours to clear.
bool another_process_runs(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::expected<void, std::string> sync_path(const fs::path& p, bool folder) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return std::unexpected(fmt::format("failed to open {}: {}", p.string(), errno_text(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(fmt::format("failed to flush {}: {}", p.string(), errno_text(err)));
  return {};
}

// Every file of the unpacked program, then every folder, once, before the
// swap: a power cut right after it must not leave empty files in place.
std::expected<void, std::string> sync_tree(const fs::path& root) {
  std::vector<fs::path> folders{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) folders.push_back(it->path());
    else if (fs::is_regular_file(st))
      if (auto synced = sync_path(it->path(), false); !synced) return synced;
  }
  if (ec) return std::unexpected(fmt::format("failed to read {}: {}", root.string(), ec.message()));
  for (const auto& f : folders)
    if (auto synced = sync_path(f, true); !synced) return synced;
  return {};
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

class LinuxUpdater final : public SelfUpdater {
 public:
  LinuxUpdater(std::vector<std::string> endpoints, minisign::PublicKey key, VersionRule rule, Settings settings)
      : endpoints_(std::move(endpoints)),
        key_(key),
        rule_(std::move(rule)),
        settings_(std::move(settings)),
        client_(settings_.http) {}

  std::expected<std::optional<UpdateRelease>, std::string> check() override {
    std::string last_error = "no endpoint";
    for (const auto& endpoint : endpoints_) {
      auto answer = ask(endpoint);
      if (!answer) {
        last_error = answer.error();
        continue;
      }
      if (!*answer) return std::nullopt;  // 204: nothing offered
      const auto& release = **answer;
      if (!rule_(settings_.current_version, release)) return std::nullopt;
      return release;
    }
    return std::unexpected(fmt::format("no feed gave a usable answer; last: {}", last_error));
  }

  std::expected<std::string, std::string> download(const UpdateRelease& release,
                                                   const DownloadProgress& progress) override {
    core::HttpRequest request;
    request.url = release.download_url;
    request.headers.set("Accept", "application/octet-stream");
    std::string bytes;
    std::optional<int> refused;
    std::optional<std::uint64_t> total;
    bool too_large = false;
    auto head = client_.send_streaming(
        request,
        [&](const core::HttpHead& h) {
          if (h.status < 200 || h.status > 299) {
            refused = h.status;
            return false;
          }
          total = h.content_length;
          if (total && *total > settings_.max_package_bytes) {
            too_large = true;
            return false;
          }
          return true;
        },
        [&](std::string_view chunk) {
          if (bytes.size() + chunk.size() > settings_.max_package_bytes) {
            too_large = true;
            return false;
          }
          bytes.append(chunk);
          if (progress) progress(chunk.size(), total);
          return true;
        });
    if (refused) return std::unexpected(fmt::format("Download request failed with status: {}", *refused));
    if (too_large)
      return std::unexpected(fmt::format("the package is larger than {} bytes", settings_.max_package_bytes));
    if (!head) return std::unexpected(head.error().text());
    if (auto ok = verify(release, bytes); !ok) return std::unexpected(ok.error());
    return bytes;
  }

  std::expected<void, std::string> install(const UpdateRelease& release, const std::string& bytes) override {
    const fs::path installed = settings_.install_dir;
    const std::string& exe = settings_.executable_name;
    // An earlier install may have been cut off; its leftovers go first.
    (void)tidy_installation(installed, exe);
    std::error_code ec;
    if (!fs::is_regular_file(installed / kInstallMarker, ec))
      return std::unexpected(fmt::format(
          "{} is not an installation of the launcher, so the update does not replace it; download the new version "
          "from {}",
          installed.string(), settings_.download_page));
    // Checked again here: these bytes may have waited in memory for hours.
    if (auto ok = verify(release, bytes); !ok) return std::unexpected(ok.error());
    if (!settings_.unpack) return std::unexpected("no unpacker for update packages");
    const fs::path parent = installed.parent_path();
    const std::string name = installed.filename().string();
    const std::string suffix = unique_suffix();
    const fs::path archive = parent / fmt::format(".{}.update-{}.tar.gz", name, suffix);
    const fs::path staging = parent / fmt::format(".{}.update-{}", name, suffix);
    const fs::path parking = parent / fmt::format(".{}.old-{}", name, suffix);

    fs::path previous;
    auto result = [&]() -> std::expected<void, std::string> {
      if (auto w = core::write_file_atomic(archive, bytes); !w) return std::unexpected(w.error());
      if (auto u = settings_.unpack(archive, staging); !u) return std::unexpected(u.error());
      auto fresh = program_root(staging, exe);
      if (!fresh) return std::unexpected(fmt::format("the package holds no {}", exe));
      // Swapped in, a program that cannot run would leave no launcher at all.
      if (!runnable(*fresh / exe)) return std::unexpected(fmt::format("the package's {} is not an executable program", exe));
      if (!exists_here(*fresh / kInstallMarker))
        if (auto w = core::write_file_atomic(*fresh / kInstallMarker, ""); !w) return std::unexpected(w.error());
      if (auto synced = sync_tree(*fresh); !synced) return synced;
      auto old = swap_to(*fresh, installed, parking, settings_.seams);
      if (!old) return std::unexpected(old.error());
      previous = *old;
      // The swap is done whatever this says; a failed flush only weakens it.
      (void)sync_path(parent, true);
      return {};
    }();
    remove_quietly(archive);
    if (previous != staging && !previous.string().starts_with(staging.string() + "/")) remove_quietly(staging);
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
    (void)sync_path(installed.parent_path(), true);
    return {};
  }

  void discard_previous() override {
    if (previous_.empty()) return;
    remove_quietly(previous_);
    previous_.clear();
  }

 private:
  // The release a feed offers, none for 204, or why the feed is unusable.
  std::expected<std::optional<UpdateRelease>, std::string> ask(const std::string& endpoint) {
    std::string url = replace_all(endpoint, "{{current_version}}", settings_.current_version);
    url = replace_all(std::move(url), "{{target}}", settings_.target);
    url = replace_all(std::move(url), "{{arch}}", settings_.arch);
    core::HttpRequest request;
    request.url = url;
    request.headers.set("Accept", "application/json");
    request.timeout = settings_.check_timeout;
    std::optional<core::HttpHead> head;
    std::string body;
    bool too_large = false;
    auto sent = client_.send_streaming(
        request,
        [&](const core::HttpHead& h) {
          head = h;
          return h.status >= 200 && h.status <= 299 && h.status != 204;
        },
        [&](std::string_view chunk) {
          if (body.size() + chunk.size() > settings_.max_feed_bytes) {
            too_large = true;
            return false;
          }
          body.append(chunk);
          return true;
        });
    if (!head) return std::unexpected(sent ? fmt::format("{} gave no answer", url) : sent.error().text());
    if (head->status == 204) return std::nullopt;
    if (head->status < 200 || head->status > 299) {
      auto refused = core::status_error(head->status, head->url);
      return std::unexpected(refused ? refused->text() : fmt::format("{} answered {}", url, head->status));
    }
    if (too_large) return std::unexpected(fmt::format("the answer from {} is larger than {} bytes", url, settings_.max_feed_bytes));
    if (!sent) return std::unexpected(sent.error().text());
    auto release = read_release(body, platform_key(settings_));
    if (!release) return std::unexpected(fmt::format("{}: {}", url, release.error()));
    return std::optional<UpdateRelease>(std::move(*release));
  }

  std::expected<void, std::string> verify(const UpdateRelease& release, std::string_view bytes) const {
    auto sig = minisign::parse_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    return minisign::verify(key_, *sig, bytes);
  }

  std::vector<std::string> endpoints_;
  minisign::PublicKey key_;
  VersionRule rule_;
  Settings settings_;
  core::HttpClient client_;
  // The previous program after an install, until it is put back or let go.
  fs::path previous_;
};

class LinuxBuilder final : public SelfUpdaterBuilder {
 public:
  LinuxBuilder(SelfUpdaterDefaults defaults, Settings settings)
      : endpoints_(std::move(defaults.endpoints)), pubkey_(std::move(defaults.pubkey)), settings_(std::move(settings)) {}

  std::expected<void, std::string> set_endpoints(std::vector<std::string> urls) override {
    if (urls.empty()) return std::unexpected("the endpoint list is empty");
    for (const auto& u : urls)
      if (!http_address(u)) return std::unexpected(fmt::format("{} is not an http or https address", u));
    endpoints_ = std::move(urls);
    return {};
  }
  void set_pubkey(std::string pubkey) override { pubkey_ = std::move(pubkey); }
  void set_version_rule(VersionRule rule) override { rule_ = std::move(rule); }

  std::expected<std::unique_ptr<SelfUpdater>, std::string> build() override {
    if (endpoints_.empty()) return std::unexpected("no update endpoints");
    auto key = minisign::parse_public_key(pubkey_);
    if (!key) return std::unexpected(fmt::format("invalid update public key: {}", key.error()));
    return std::make_unique<LinuxUpdater>(endpoints_, *key, rule_ ? rule_ : VersionRule(higher_version), settings_);
  }

 private:
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  VersionRule rule_;
  Settings settings_;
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
    auto kind = leftover_of(it->path().filename().string(), folder);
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

std::string platform_key(const Settings& settings) { return settings.target + "-" + settings.arch; }

std::unique_ptr<SelfUpdaterBuilder> make_builder(SelfUpdaterDefaults defaults, Settings settings) {
  return std::make_unique<LinuxBuilder>(std::move(defaults), std::move(settings));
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
