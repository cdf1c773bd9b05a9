/*
 * Keeps the launcher up to date from a JSON feed and tracks which files in its folder belong to
 * it. PackageBuilder collects endpoints, a minisign key and a version rule, then builds a
 * PackageUpdater. check asks each endpoint in turn for the target-arch release. download streams
 * the package to a file under a byte cap and verifies its signature, and install verifies again
 * before handing it to the Installer. stage_package unpacks and checks a package and writes its
 * install marker, a JSON list of paths and sizes, which read_ownership, Ownership::paths and
 * name_taken use to decide what an update may replace.
 */
#include "platform/package_updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/random.hpp"
#include "platform/minisign.hpp"
#include "platform/semver.hpp"

namespace platform::package_updater {

namespace fs = std::filesystem;

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is never
  // expanded again and the loop always ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool http_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Offers only a higher version than the running one.
bool higher_version(std::string_view current, const UpdateRelease& offered) {
  auto now = parse_semver(current);
  auto next = parse_semver(offered.version);
  // Both texts must parse. If the running version is not a valid version, no release is ever
  // offered.
  return now && next && compare_semver(*next, *now) > 0;
}

std::optional<std::string> text_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A feed's answer: the release for this target, or why it is unusable.
std::expected<UpdateRelease, std::string> read_release(std::string_view body, const std::string& key) {
  // The parse uses no exceptions: bad JSON comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the answer is not a JSON object");
  UpdateRelease release;
  auto version = text_field(doc, "version");
  if (!version) return std::unexpected("the answer has no version");
  auto parsed = parse_semver(*version);
  if (!parsed) return std::unexpected(parsed.error());
  // A leading 'v' is dropped, so a feed's "v1.2.0" is stored as "1.2.0".
  release.version = version->starts_with('v') ? version->substr(1) : *version;
  release.notes = text_field(doc, "notes");
  release.date = text_field(doc, "pub_date");
  auto platforms = doc.find("platforms");
  // The entry is looked up by platform_key, e.g. target "linux" and arch "x86_64" give
  // "linux-x86_64"; it must be an object.
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(key) || !(*platforms)[key].is_object())
    return std::unexpected(fmt::format("the answer offers nothing for {}", key));
  const auto& entry = (*platforms)[key];
  auto url = text_field(entry, "url");
  auto signature = text_field(entry, "signature");
  if (!url || !signature) return std::unexpected(fmt::format("the {} entry needs a url and a signature", key));
  // Only http and https package addresses are accepted.
  if (!http_address(*url)) return std::unexpected(fmt::format("the package address {} is not http or https", *url));
  release.download_url = *url;
  release.signature = *signature;
  return release;
}

// Equal in every part; texts that are not versions only when identical.
bool same_version(std::string_view a, std::string_view b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  // Texts that are not valid versions are compared byte for byte, so "beta" equals only "beta".
  if (!x || !y) return a == b;
  return *x == *y;
}

std::expected<void, std::string> flush_path(const fs::path& p) {
  if (core::os::flush_file(p) != 0)
    return std::unexpected(fmt::format("failed to flush {}: {}", core::path_utf8(p), std::strerror(errno)));
  return {};
}

// Every file of the unpacked program, then every folder, once, before the
// swap: a power cut right after it must not leave empty files in place.
std::expected<void, std::string> flush_tree(const fs::path& root) {
  std::vector<fs::path> folders{root};
  std::error_code ec;
  // symlink_status keeps links unfollowed, so only real files inside the tree are flushed. Folders
  // are collected and flushed after all the files, so the files' own entries are written too.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) folders.push_back(it->path());
    else if (fs::is_regular_file(st))
      if (auto flushed = flush_path(it->path()); !flushed) return flushed;
  }
  if (ec) return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(root), ec.message()));
  for (const auto& f : folders) core::os::flush_folder(f);
  return {};
}

class PackageUpdater final : public SelfUpdater {
 public:
  PackageUpdater(std::vector<std::string> endpoints, minisign::PublicKey key, VersionRule rule, FeedSettings settings,
                 std::unique_ptr<Installer> installer)
      : endpoints_(std::move(endpoints)),
        key_(key),
        rule_(std::move(rule)),
        settings_(std::move(settings)),
        client_(settings_.http),
        installer_(std::move(installer)) {}

  // Endpoints are tried in order. A failing endpoint only records its error, but the first one
  // that answers decides the result, even when it offers nothing (204) or the rule declines; later
  // endpoints are then not asked.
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
    // Reached only when every endpoint failed, or when the list is empty, in which case the
    // message ends in "no endpoint".
    return std::unexpected(fmt::format("no feed gave a usable answer; last: {}", last_error));
  }

  std::expected<Package, std::string> download(const UpdateRelease& release,
                                               const DownloadProgress& progress) override {
    // The body goes to a file as it arrives: a body that never ends costs
    // disk up to the cap, never memory. The name is a leftover's, so a
    // download cut off by a kill is cleared at the next start.
    const fs::path file = installer_->download_file();
    core::OutputFile out;
    if (auto created = out.create(file); !created)
      return std::unexpected(fmt::format("failed to write {}: {}", core::path_utf8(file), created.error()));
    // Every failure after the file is created goes through here, so the partial download is closed
    // and removed.
    auto fail = [&](std::string text) -> std::expected<Package, std::string> {
      (void)out.close();
      core::remove_tree_quietly(file);
      return std::unexpected(std::move(text));
    };
    core::HttpRequest request;
    request.url = release.download_url;
    request.headers.set("Accept", "application/octet-stream");
    core::CappedBody capped(settings_.max_package_bytes);
    std::optional<int> refused;
    std::optional<std::uint64_t> total;
    std::optional<std::string> write_error;
    std::uint64_t written = 0;
    auto head = client_.send_streaming(
        request,
        [&](const core::HttpHead& h) {
          // A non-2xx status is recorded and the transfer is stopped before any body is written.
          if (h.status < 200 || h.status > 299) {
            refused = h.status;
            return false;
          }
          total = h.content_length;
          // A declared Content-Length above the cap is refused from the head alone; chunks are
          // still counted below, because the length may be missing or wrong.
          return capped.admits_length(total);
        },
        [&](std::string_view chunk) {
          if (!capped.admit(chunk)) return false;
          if (auto w = out.write(chunk); !w) {
            write_error = fmt::format("failed to write {}: {}", core::path_utf8(file), w.error());
            return false;
          }
          written += chunk.size();
          if (progress) progress(chunk.size(), total);
          return true;
        });
    // The causes recorded by the callbacks are checked before head's own error, so the reported
    // message names why the transfer stopped.
    if (refused) return fail(fmt::format("Download request failed with status: {}", *refused));
    if (capped.too_large()) return fail(fmt::format("the package is larger than {} bytes", settings_.max_package_bytes));
    if (write_error) return fail(*write_error);
    if (!head) return fail(head.error().text());
    if (auto closed = out.close(); !closed)
      return fail(fmt::format("failed to write {}: {}", core::path_utf8(file), closed.error()));
    // Checked from the file, in pieces: the package is never in memory.
    auto package = std::make_shared<const PackageFile>(file, written);
    // The signature is checked against the finished file before the package is returned.
    if (auto ok = verify(release, package->path()); !ok) return std::unexpected(ok.error());
    return package;
  }

  std::expected<void, std::string> install(const UpdateRelease& release, const Package& package) override {
    // An empty Package is refused before any verification or file access.
    if (!package) return std::unexpected("no package to install");
    // Checked again here: the file may have waited beside the program for
    // hours, and nothing of the installed program is touched before this passes.
    if (auto ok = verify(release, package->path()); !ok) return std::unexpected(ok.error());
    // The Installer receives only a path whose signature has just been checked, together with the
    // feed's version text.
    return installer_->install(package->path(), release.version);
  }

  std::expected<void, std::string> restore_previous() override { return installer_->restore_previous(); }
  void discard_previous() override { installer_->discard_previous(); }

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
          // The head is always kept for the checks below, but a body is read only for 2xx statuses
          // other than 204.
          return h.status >= 200 && h.status <= 299 && h.status != 204;
        },
        [&](std::string_view chunk) {
          // The cap is checked before appending, so body never grows past max_feed_bytes.
          if (body.size() + chunk.size() > settings_.max_feed_bytes) {
            too_large = true;
            return false;
          }
          body.append(chunk);
          return true;
        });
    // If no head arrived but sending succeeded, the failure is reported as no answer.
    if (!head) return std::unexpected(sent ? fmt::format("{} gave no answer", url) : sent.error().text());
    if (head->status == 204) return std::nullopt;
    if (head->status < 200 || head->status > 299) {
      // status_error may supply a descriptive text for the status; otherwise the bare status code
      // is reported.
      auto refused = core::status_error(head->status, head->url);
      return std::unexpected(refused ? refused->text() : fmt::format("{} answered {}", url, head->status));
    }
    // Checked before the send error, because an abort from the chunk callback would otherwise
    // surface as a generic transport failure.
    if (too_large) return std::unexpected(fmt::format("the answer from {} is larger than {} bytes", url, settings_.max_feed_bytes));
    if (!sent) return std::unexpected(sent.error().text());
    auto release = read_release(body, platform_key(settings_.target, settings_.arch));
    if (!release) return std::unexpected(fmt::format("{}: {}", url, release.error()));
    return std::optional<UpdateRelease>(std::move(*release));
  }

  std::expected<void, std::string> verify(const UpdateRelease& release, const fs::path& file) const {
    // The signature is parsed anew on each check from the release's stored text.
    auto sig = minisign::parse_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    return minisign::verify_file(key_, *sig, file);
  }

  std::vector<std::string> endpoints_;
  minisign::PublicKey key_;
  VersionRule rule_;
  FeedSettings settings_;
  core::HttpClient client_;
  std::unique_ptr<Installer> installer_;
};

class PackageBuilder final : public SelfUpdaterBuilder {
 public:
  // Endpoints and key start from the defaults; the rule starts empty, and the setters below may
  // replace any of them.
  PackageBuilder(SelfUpdaterDefaults defaults, FeedSettings settings, InstallerFactory installer)
      : endpoints_(std::move(defaults.endpoints)),
        pubkey_(std::move(defaults.pubkey)),
        settings_(std::move(settings)),
        installer_(std::move(installer)) {}

  // Every address is checked before any is stored, so a rejected list leaves the previous
  // endpoints in place.
  std::expected<void, std::string> set_endpoints(std::vector<std::string> urls) override {
    if (urls.empty()) return std::unexpected("the endpoint list is empty");
    for (const auto& u : urls)
      if (!http_address(u)) return std::unexpected(fmt::format("{} is not an http or https address", u));
    endpoints_ = std::move(urls);
    return {};
  }
  void set_pubkey(std::string pubkey) override { pubkey_ = std::move(pubkey); }
  void set_version_rule(VersionRule rule) override { rule_ = std::move(rule); }

  // The key is parsed only here, so a bad key set through set_pubkey is reported by build.
  std::expected<std::unique_ptr<SelfUpdater>, std::string> build() override {
    if (endpoints_.empty()) return std::unexpected("no update endpoints");
    auto key = minisign::parse_public_key(pubkey_);
    if (!key) return std::unexpected(fmt::format("invalid update public key: {}", key.error()));
    // An empty rule falls back to higher_version. The installer factory is called once per build,
    // so each updater gets its own Installer.
    return std::make_unique<PackageUpdater>(endpoints_, *key, rule_ ? rule_ : VersionRule(higher_version), settings_,
                                            installer_());
  }

 private:
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  VersionRule rule_;
  FeedSettings settings_;
  InstallerFactory installer_;
};

}  // namespace

std::unique_ptr<SelfUpdaterBuilder> make_builder(SelfUpdaterDefaults defaults, FeedSettings settings,
                                                 InstallerFactory installer) {
  return std::make_unique<PackageBuilder>(std::move(defaults), std::move(settings), std::move(installer));
}

std::string platform_key(std::string_view target, std::string_view arch) { return fmt::format("{}-{}", target, arch); }

// The process id and 8 lower-case hex digits, e.g. "4321-00ab12cd", the shape leftover_of
// recognises.
std::string unique_suffix() { return fmt::format("{}-{:08x}", core::os::process_id(), core::random_u32()); }

// Recognises names made as prefix + "old-" or prefix + "update-" followed by a unique_suffix. With
// prefix "p-" and ext ".zip", "p-update-1234-0a1b2c3d.zip" gives archive true and pid 1234.
std::optional<Leftover> leftover_of(std::string_view file, std::string_view prefix, std::string_view archive_ext) {
  if (!file.starts_with(prefix)) return std::nullopt;
  file.remove_prefix(prefix.size());
  Leftover l;
  if (file.starts_with("old-")) {
    l.parked = true;
    file.remove_prefix(4);
  } else if (file.starts_with("update-")) {
    file.remove_prefix(7);
    if (file.ends_with(archive_ext)) {
      l.archive = true;
      file.remove_suffix(archive_ext.size());
    }
  } else {
    return std::nullopt;
  }
  const auto dash = file.find('-');
  // The pid part must be 1 to 9 digits, followed by a dash and exactly 8 hex digits:
  // "1234-0a1b2c3d" has its dash at 4 and a length of 13, which equals 4 + 9.
  if (dash == std::string_view::npos || dash == 0 || dash > 9 || file.size() != dash + 9) return std::nullopt;
  const auto pid = file.substr(0, dash);
  const auto hex = file.substr(dash + 1);
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  // At most 9 digits, so the pid always fits in a long.
  l.pid = std::stol(std::string(pid));
  return l;
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  // The link itself is tested, so a dangling link counts as present; a status error counts as
  // absent.
  return fs::exists(fs::symlink_status(p, ec));
}

namespace {
// The program is a file: the package's top folder has the program's name
// on Linux, and a folder of that name is never the program.
bool holds_program(const fs::path& dir, const fs::path& exe) {
  std::error_code ec;
  const auto st = fs::symlink_status(dir / exe, ec);
  // A folder with the program's name is rejected, and a status error counts as not holding the
  // program.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}
}  // namespace

// The program is accepted either directly in the unpacked folder or inside its single top-level
// folder, whichever holds it.
std::optional<fs::path> program_root(const fs::path& unpacked, const std::string& executable_name) {
  const fs::path exe = core::utf8_path(executable_name);
  if (holds_program(unpacked, exe)) return unpacked;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) entries.push_back(e.path());
  // Only exactly one entry qualifies: a package with several top-level items and no program at its
  // root is refused.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec)) && holds_program(entries[0], exe))
    return entries[0];
  return std::nullopt;
}

std::string not_an_installation(const fs::path& dir, std::string_view download_page) {
  return fmt::format(
      "{} is not an installation of the launcher, so the update does not replace it; download the new version from {}",
      core::path_utf8(dir), download_page);
}

std::expected<fs::path, std::string> stage_package(const StagePlan& plan) {
  if (!plan.unpack) return std::unexpected("no unpacker for update packages");
  // Unpacking runs first, and any unpack error stops staging before anything is inspected.
  if (auto u = plan.unpack(plan.archive, plan.staging); !u) return std::unexpected(u.error());
  auto fresh = program_root(plan.staging, plan.executable_name);
  if (!fresh) return std::unexpected(fmt::format("the package holds no {}", plan.executable_name));
  // The runnable test comes from the plan, so what counts as executable is decided by the caller.
  if (!plan.runnable(*fresh / core::utf8_path(plan.executable_name)))
    return std::unexpected(fmt::format("the package's {} is not an executable program", plan.executable_name));
  // The list is made from what the package holds, so it names exactly the
  // files this install brings; the package's own version text is kept.
  std::string version;
  // A package without a readable marker leaves version empty, and the version comparison below is
  // then skipped.
  if (auto shipped = read_marker(*fresh)) version = shipped->version;
  // The signature covers the bytes, not the feed's version text: an older
  // signed package offered under a newer version would go in as an update
  // (and, offered again at every start, go in again after every game).
  if (!version.empty() && !plan.offered_version.empty() && !same_version(version, plan.offered_version))
    return std::unexpected(
        fmt::format("the package is version {}, not the {} the feed offered; nothing was changed", version,
                    plan.offered_version));
  // A marker is written from what the package actually holds, replacing any marker it shipped with
  // but keeping its version.
  if (auto w = write_marker_for(*fresh, version); !w) return std::unexpected(w.error());
  // Flushed last, so the marker is on disk together with the files it lists.
  if (auto flushed = flush_tree(*fresh); !flushed) return std::unexpected(flushed.error());
  return *fresh;
}

// --- the marker ---

std::vector<std::string> known_files(std::string_view executable_name) {
  // Helper binaries take ".exe" only when the program's own name ends with it. This list is the
  // fallback ownership used when a folder's marker lists no files.
  const std::string ext = executable_name.ends_with(".exe") ? ".exe" : "";
  return {std::string(executable_name),
          "config/launcher.config.json",
          "binaries/easytier-core" + ext,
          "binaries/easytier-cli" + ext,
          "WebView2Loader.dll",
          "icons/32x32.png",
          "icons/128x128.png",
          "icons/128x128@2x.png",
          "icons/icon.ico"};
}

// ordered_json keeps "format", "version" and "files" in that order; each file is written as a path
// and size pair.
std::string marker_text(const InstallMarker& marker) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : marker.files) files.push_back({{"path", f.path}, {"size", f.size}});
  nlohmann::ordered_json doc = {{"format", kMarkerFormat}, {"version", marker.version}, {"files", std::move(files)}};
  // An indent of 1 gives one key per line, and the text ends with a newline.
  return doc.dump(1) + "\n";
}

std::expected<InstallMarker, std::string> parse_marker(std::string_view text) {
  InstallMarker marker;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // Today's empty marker, or one an earlier installer wrote by hand.
  if (doc.is_discarded() || !doc.is_object()) return marker;
  auto format = doc.find("format");
  // The format number must be an unsigned integer from 1 to 1000; anything else means the marker
  // cannot be used.
  if (format == doc.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() < 1 ||
      format->get<std::uint64_t>() > 1000)
    return std::unexpected("it has no format number");
  marker.format = static_cast<int>(format->get<std::uint64_t>());
  // version is optional and stays empty when it is missing or not a string.
  if (auto v = text_field(doc, "version")) marker.version = *v;
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_array()) return std::unexpected("it has no list of files");
  std::set<std::string> seen;
  for (const auto& f : *files) {
    auto path = f.is_object() ? text_field(f, "path") : std::nullopt;
    if (!path) return std::unexpected("a listed file has no path");
    auto size = f.find("size");
    if (size == f.end() || !size->is_number_unsigned()) return std::unexpected(fmt::format("{} has no size", *path));
    // Checked as Windows would read it too: a list made on one system
    // must not name a file outside the folder on the other.
    // One spelling per file, as list_folder writes it: "a//b" or "a/" would
    // name a file the install could not match against what it finds.
    if (auto inside = core::safe_join("root", *path);
        !inside || *path == kInstallMarker || path->find("//") != std::string::npos || path->ends_with('/'))
      return std::unexpected(fmt::format("it names {}, which is not a file inside the launcher's folder", *path));
    // A path listed twice refuses the whole marker.
    if (!seen.insert(*path).second) return std::unexpected(fmt::format("it names {} twice", *path));
    marker.files.push_back({*path, size->get<std::uint64_t>()});
  }
  return marker;
}

std::expected<InstallMarker, std::string> read_marker(const fs::path& dir) {
  const fs::path file = dir / kInstallMarker;
  std::error_code ec;
  // The size is checked before reading, so an oversized marker is never loaded into memory.
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(file), ec.message()));
  if (size > kMaxMarkerBytes)
    return std::unexpected(fmt::format("{} is larger than {} bytes", core::path_utf8(file), kMaxMarkerBytes));
  auto text = core::read_file(file);
  if (!text) return std::unexpected(text.error().message);
  auto marker = parse_marker(*text);
  if (!marker) return std::unexpected(fmt::format("{} cannot be used: {}", core::path_utf8(file), marker.error()));
  return marker;
}

std::expected<InstallMarker, std::string> list_folder(const fs::path& root, std::string version) {
  InstallMarker marker;
  marker.format = kMarkerFormat;
  marker.version = std::move(version);
  std::error_code ec;
  // Folders are skipped; a symlink or other non-regular entry is listed with size 0, because
  // symlink_status does not follow it.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    std::string generic = core::path_utf8(it->path().lexically_relative(root));
#ifdef _WIN32
    // Windows separators become '/', so a list reads the same on either system.
    std::replace(generic.begin(), generic.end(), '\\', '/');
#endif
    // The marker never lists itself.
    if (generic == kInstallMarker) continue;
    const std::uint64_t size = fs::is_regular_file(st) ? fs::file_size(it->path(), ec) : 0;
    if (ec) break;
    marker.files.push_back({generic, size});
  }
  if (ec) return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(root), ec.message()));
  // Sorted by path, so the same folder always gives the same marker text.
  std::sort(marker.files.begin(), marker.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return marker;
}

std::expected<InstallMarker, std::string> write_marker_for(const fs::path& root, std::string version) {
  auto marker = list_folder(root, std::move(version));
  if (!marker) return marker;
  // Written atomically, so a reader sees either the old marker or the complete new one.
  if (auto w = core::write_file_atomic(root / kInstallMarker, marker_text(*marker)); !w) return std::unexpected(w.error());
  return marker;
}

std::set<std::string> Ownership::paths(const InstallMarker& incoming) const {
  std::set<std::string> owned;
  // A marker that lists files decides alone. Otherwise ownership is the fixed known files plus
  // everything the incoming package brings.
  if (marker.listed()) {
    for (const auto& f : marker.files) owned.insert(f.path);
    return owned;
  }
  for (auto& f : known_files(executable_name)) owned.insert(std::move(f));
  for (const auto& f : incoming.files) owned.insert(f.path);
  return owned;
}

namespace {

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // equivalent fails when either path is missing, so the fallback compares the normalised
  // canonical text of both paths.
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec).lexically_normal() == fs::weakly_canonical(b, ec).lexically_normal();
}

bool drive_root(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(dir, ec);
  if (ec) p = dir;
  p = p.lexically_normal();
  // A path with no part after its root counts as a drive root: "/" or "C:\" gives true, "/opt/app"
  // gives false.
  return !p.has_relative_path() || p.relative_path() == "." || p.relative_path().empty();
}

// A link on the way to an owned file would carry a move outside the folder.
std::optional<std::string> through_link(const fs::path& dir, const std::string& rel) {
  fs::path at = dir;
  const fs::path parts = core::utf8_path(rel);
  // Only the folders leading to the file are tested: for "a/b/c.txt" these are dir/a and dir/a/b,
  // and a link as the file itself is not refused here.
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    if (std::next(it) == parts.end()) break;
    at /= *it;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return core::path_utf8(at);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Ownership, std::string> read_ownership(const fs::path& dir, const std::string& executable_name,
                                                     const std::vector<fs::path>& user_folders,
                                                     std::string_view download_page) {
  const auto own_folder = [&](std::string_view what) {
    return fmt::format(
        "{} is {}, so the update does not touch it: the launcher must be installed in a folder of its own; "
        "unpack the new version from {} into a new folder",
        core::path_utf8(dir), what, download_page);
  };
  // The refusals run in order: drive root, one of the player's folders, no marker file, an
  // unusable marker, then a listed file behind a link.
  if (drive_root(dir)) return std::unexpected(own_folder("the root of a drive"));
  for (const auto& f : user_folders)
    if (!f.empty() && same_folder(dir, f))
      return std::unexpected(own_folder(fmt::format("one of your own folders ({})", core::path_utf8(f))));
  std::error_code ec;
  // Without a marker as a regular file, the folder is not treated as an installation at all.
  if (!fs::is_regular_file(dir / kInstallMarker, ec)) return std::unexpected(not_an_installation(dir, download_page));
  auto marker = read_marker(dir);
  if (!marker) return std::unexpected(fmt::format("{}; nothing was changed", marker.error()));
  for (const auto& f : marker->files)
    if (auto link = through_link(dir, f.path))
      return std::unexpected(fmt::format("{} lists {}, which lies behind the link {}; nothing was changed",
                                         core::path_utf8(dir / kInstallMarker), f.path, *link));
  return Ownership{std::move(*marker), executable_name};
}

std::optional<std::string> name_taken(const fs::path& dir, const std::set<std::string>& owned,
                                      const InstallMarker& incoming) {
  // Names already owned are skipped; any other name the package brings must be free in the folder.
  for (const auto& f : incoming.files) {
    if (owned.contains(f.path)) continue;
    if (exists_here(dir / core::utf8_path(f.path)))
      return fmt::format("the new version brings {}, and a file of yours already has that name; move it elsewhere "
                         "and try again",
                         core::path_utf8(dir / core::utf8_path(f.path)));
    // A file of the player's where the package has a folder.
    fs::path at = dir;
    const fs::path parts = core::utf8_path(f.path);
    // Every folder on the way to the new file is tested, but not the file itself: for "a/b.txt"
    // only dir/a must be a folder or absent.
    for (auto it = parts.begin(); std::next(it) != parts.end(); ++it) {
      at /= *it;
      std::error_code ec;
      const auto st = fs::symlink_status(at, ec);
      if (fs::exists(st) && !fs::is_directory(st))
        return fmt::format("the new version needs the folder {}, and a file of yours already has that name; move "
                           "it elsewhere and try again",
                           core::path_utf8(at));
    }
  }
  return std::nullopt;
}

}  // namespace platform::package_updater
