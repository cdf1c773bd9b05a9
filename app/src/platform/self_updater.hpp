// The application's self-updater: looks for a newer release on a list of
// feed addresses, downloads its package, checks the package's signature and
// installs it over the running program, then starts the program again.
//
// A feed answers JSON:
//   {"version": "1.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of a minisign .sig>"}}}
// or 204 No Content when it has nothing to offer. The addresses may hold
// {{current_version}}, {{target}} and {{arch}}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a check offers. The update module reads only the version and the
// notes; the rest comes back here for the download and the install.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  std::optional<std::string> date;
};

// A downloaded package: a file of its own beside the program, never held in
// memory. The file goes when the last holder lets go of it.
class PackageFile {
 public:
  PackageFile(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  ~PackageFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  std::uint64_t size_;
};
using Package = std::shared_ptr<const PackageFile>;

// Whether a release should be offered, given the running version.
using VersionRule = std::function<bool(std::string_view current, const UpdateRelease& offered)>;

// Bytes received so far in this chunk, and the announced total if any.
using DownloadProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // The first feed that answers decides; a feed that cannot be reached or
  // read is passed over for the next. None when nothing newer is offered.
  virtual std::expected<std::optional<UpdateRelease>, std::string> check() = 0;
  // The whole package, written to its file as it arrives (never more than
  // the cap), its signature checked from the file against the trusted key.
  virtual std::expected<Package, std::string> download(const UpdateRelease& release,
                                                       const DownloadProgress& progress = {}) = 0;
  // Checks the signature again and puts the package in place of the
  // running program; the old program stays when anything fails.
  // The previous program is kept aside until the relaunch is known to work.
  virtual std::expected<void, std::string> install(const UpdateRelease& release, const Package& package) = 0;
  // After an install: puts the previous program back (the new one did not
  // start), or lets it go (tests, where the relaunch returns).
  virtual std::expected<void, std::string> restore_previous() = 0;
  virtual void discard_previous() = 0;
};

class SelfUpdaterBuilder {
 public:
  virtual ~SelfUpdaterBuilder() = default;
  // Replaces the feed list; an empty list or an address that is not http
  // or https is refused.
  virtual std::expected<void, std::string> set_endpoints(std::vector<std::string> urls) = 0;
  // Replaces the trusted key (base64 of a minisign public key file).
  virtual void set_pubkey(std::string pubkey) = 0;
  // Replaces the rule; the default offers only a higher semantic version.
  virtual void set_version_rule(VersionRule rule) = 0;
  // Fails when there are no endpoints or the key cannot be read.
  virtual std::expected<std::unique_ptr<SelfUpdater>, std::string> build() = 0;
};

// The built-in settings of the application: feeds and trusted key.
struct SelfUpdaterDefaults {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// Starts the program again in place of this process; returns only on failure.
using Relauncher = std::function<std::expected<void, std::string>()>;

}  // namespace platform
