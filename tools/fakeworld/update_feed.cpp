/*
 * Serves the update side of the local world. The constructor registers the backend's channel,
 * update-feed, public-key and /packages/ handlers. The publish functions fill two maps guarded by
 * mu_: packages_ holds package bytes by request path, and feeds_ holds release JSON by feed path.
 * serve_feed registers a feed path the first time it is seen, and each handler reads the maps when
 * a request arrives, so republishing changes later answers. SigningKey produces the feed's
 * signatures in minisign's text form.
 */
#include "fakeworld/update_feed.hpp"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/update_feed_crypto.hpp"

namespace fakeworld {

namespace {

using feed_crypto::blake2b512;
using feed_crypto::ed25519_sign;

// The feed address is chosen by channel: beta_feed_url for "beta", and stable_feed_url for
// anything else. Unset optionals become JSON null.
nlohmann::json channel_json(const ChannelRecord& r) {
  return {{"channel", r.channel},
          {"canSwitchChannel", r.can_switch},
          {"roles", r.roles},
          {"isAdmin", r.is_admin},
          {"updateFeedUrl", r.channel == "beta" ? r.beta_feed_url : r.stable_feed_url},
          {"modpackManifestPath", r.modpack_manifest_path ? nlohmann::json(*r.modpack_manifest_path) : nullptr},
          {"modpackVersion", r.modpack_version ? nlohmann::json(*r.modpack_version) : nullptr}};
}

// Any non-empty token after "Bearer " is accepted; the token's value is never checked.
bool has_bearer(const httplib::Request& req) {
  auto auth = req.get_header_value("Authorization");
  return auth.size() > 7 && auth.starts_with("Bearer ");
}

void error_answer(httplib::Response& res, int status, std::string code, std::string message) {
  res.status = status;
  res.set_content(nlohmann::json{{"code", code}, {"message", message}}.dump(), "application/json");
}

}  // namespace

SigningKey::SigningKey(std::string_view seed32, std::array<std::uint8_t, 8> key_id)
    : seed_(seed32), public_key_(feed_crypto::ed25519_public_key(seed_)), key_id_(key_id) {}

// Builds "Ed", the key id and the raw public key, then base64-encodes it under an untrusted
// comment line, then base64-encodes that whole text again.
std::string SigningKey::public_key_base64() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  raw += public_key_;
  std::string file = "untrusted comment: fakeworld public key\n" + core::base64::encode(raw) + "\n";
  return core::base64::encode(file);
}

// Prehashed signatures sign the BLAKE2b-512 digest and carry "ED"; legacy ones sign the data
// itself and carry "Ed". The global signature covers the signature bytes followed by the trusted
// comment, so a change to either breaks it.
std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  std::string sig = ed25519_sign(seed_, legacy ? std::string(data) : blake2b512(data));
  std::string raw = legacy ? "Ed" : "ED";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  raw += sig;
  std::string global = ed25519_sign(seed_, sig + std::string(trusted_comment));
  return "untrusted comment: signature from fakeworld secret key\n" + core::base64::encode(raw) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + core::base64::encode(global) + "\n";
}

// A fixed seed, so every run has the same key and the same public key at kPublicKeyPath.
SigningKey demo_signing_key() {
  return SigningKey("quarvelin-fakeworld-update-seed!", {0x51, 0x55, 0x41, 0x52, 0x56, 0x45, 0x4c, 0x4e});
}

// Each handler captures this and reads record_, feeds_ and packages_ when it runs, so this object
// must stay alive as long as the world serves the handlers.
UpdateFeed::UpdateFeed(World& world, SigningKey key) : world_(world), key_(std::move(key)) {
  world_.handle("GET", kUpdateFeedPath, [this](const httplib::Request& req, httplib::Response& res) {
    if (!has_bearer(req)) return error_answer(res, 401, "invalid_token", "sign in again");
    // channel() returns a copy, so mu_ is not held while the answer is built.
    auto r = channel();
    res.set_content(nlohmann::json{{"url", r.beta_feed_url}, {"channel", r.channel}}.dump(), "application/json");
  });
  world_.handle("GET", kChannelPath, [this](const httplib::Request& req, httplib::Response& res) {
    if (!has_bearer(req)) return error_answer(res, 401, "invalid_token", "sign in again");
    res.set_content(channel_json(channel()).dump(), "application/json");
  });
  // The body is checked before the lock is taken. can_switch is tested before the channel name, so
  // a locked record answers 403 even for an unknown channel.
  world_.handle("PUT", kChannelPath, [this](const httplib::Request& req, httplib::Response& res) {
    if (!has_bearer(req)) return error_answer(res, 401, "invalid_token", "sign in again");
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("channel") || !body["channel"].is_string())
      return error_answer(res, 400, "invalid", "body needs a channel");
    std::lock_guard lock(mu_);
    if (!record_.can_switch) return error_answer(res, 403, "forbidden", "switching channels is not allowed");
    auto wanted = body["channel"].get<std::string>();
    if (wanted != "stable" && wanted != "beta") return error_answer(res, 400, "invalid", "unknown channel");
    record_.channel = wanted;
    res.set_content(channel_json(record_).dump(), "application/json");
  });
  world_.handle("GET", kPublicKeyPath, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(key_.public_key_base64(), "text/plain");
  });
  // A prefix route: the whole request path is the key into packages_, and an unknown path gets 404
  // with no body.
  world_.handle("GET", "/packages/*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = packages_.find(req.path);
    if (it == packages_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
}

// A repeated path only replaces the stored release. Registering it again is not needed because the
// handler looks the release up by path on each request.
void UpdateFeed::serve_feed(const std::string& feed_path, nlohmann::json release) {
  std::lock_guard lock(mu_);
  const bool known = feeds_.contains(feed_path);
  feeds_[feed_path] = std::move(release);
  if (known) return;
  world_.handle("GET", feed_path, [this, feed_path](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const auto& release = feeds_.at(feed_path);
    if (release.is_null()) {
      res.status = 204;
      return;
    }
    res.set_content(release.dump(), "application/json");
  });
}

void UpdateFeed::serve_release(const std::string& feed_path, const std::string& version, std::vector<Offer> offers,
                               std::optional<std::string> notes) {
  // The publication stamp is fixed. Each platform's URL is absolute at this world's address, and
  // its signature is the whole signature file in base64.
  nlohmann::json release = {{"version", version}, {"pub_date", "2024-05-01T12:00:00Z"}, {"platforms", {}}};
  for (const auto& o : offers)
    release["platforms"][o.platform] = {{"url", world_.url(o.path)},
                                        {"signature", core::base64::encode(o.signature)}};
  if (notes) release["notes"] = *notes;
  {
    // The packages are stored before the feed points at them. The lock is released before
    // serve_feed because serve_feed locks the non-recursive mu_ itself.
    std::lock_guard lock(mu_);
    for (auto& o : offers) packages_[o.path] = std::move(o.package);
  }
  serve_feed(feed_path, std::move(release));
}

// Both platforms share one path and one signature; a given signature replaces the world's own.
void UpdateFeed::publish(const std::string& feed_path, const std::string& version, std::string package,
                         std::optional<std::string> notes, std::optional<std::string> signature) {
  const std::string path = "/packages/" + version + ".tar.gz";
  const std::string sig = signature ? *signature : key_.sign(package);
  // One package for both systems: a test publishes the kind its system unpacks.
  serve_release(feed_path, version,
                {{"linux-x86_64", path, package, sig}, {"windows-x86_64", path, package, sig}}, std::move(notes));
}

void UpdateFeed::publish_per_system(const std::string& feed_path, const std::string& version, std::string tar_gz,
                                    std::string zip) {
  std::string tar_sig = key_.sign(tar_gz);
  std::string zip_sig = key_.sign(zip);
  serve_release(feed_path, version,
                {{"linux-x86_64", "/packages/" + version + ".tar.gz", std::move(tar_gz), std::move(tar_sig)},
                 {"windows-x86_64", "/packages/" + version + ".zip", std::move(zip), std::move(zip_sig)}},
                std::nullopt);
}

// Fails if latest.json cannot be read or is not an object. Otherwise it copies every .tar.gz and
// .zip in dir into packages_. If the directory cannot be opened, the loop does nothing and ec
// reports the failure.
std::expected<void, std::string> UpdateFeed::publish_made(const std::string& feed_path, const std::filesystem::path& dir) {
  auto text = core::read_file(dir / "latest.json");
  if (!text) return std::unexpected(text.error().message);
  auto release = nlohmann::json::parse(*text, nullptr, false);
  if (!release.is_object()) return std::unexpected(fmt::format("{} is not a JSON object", (dir / "latest.json").string()));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".tar.gz") && !name.ends_with(".zip")) continue;
    auto bytes = core::read_file(e.path());
    if (!bytes) return std::unexpected(bytes.error().message);
    std::lock_guard lock(mu_);
    packages_["/packages/" + name] = std::move(*bytes);
  }
  if (ec) return std::unexpected(fmt::format("failed to read {}: {}", dir.string(), ec.message()));
  // Made for another address (the demo's port, a release host): the same
  // files, at this world's address.
  if (auto platforms = release.find("platforms"); platforms != release.end() && platforms->is_object())
    for (auto& [key, entry] : platforms->items())
      if (entry.is_object() && entry.contains("url") && entry["url"].is_string()) {
        const std::string url = entry["url"].get<std::string>();
        entry["url"] = world_.url("/packages/" + url.substr(url.rfind('/') + 1));
      }
  serve_feed(feed_path, std::move(release));
  return {};
}

// A null release makes the feed answer 204.
void UpdateFeed::publish_nothing(const std::string& feed_path) { serve_feed(feed_path, nullptr); }

void UpdateFeed::set_channel(ChannelRecord record) {
  std::lock_guard lock(mu_);
  record_ = std::move(record);
}

ChannelRecord UpdateFeed::channel() const {
  std::lock_guard lock(mu_);
  return record_;
}

// "releaseDir" takes precedence: when it is present, "version" and "files" are ignored. Every
// field read through text counts as missing unless it is a string.
std::expected<void, std::string> publish_scenario_release(UpdateFeed& feed, const nlohmann::json& section) {
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!section.is_object()) return std::unexpected("\"update\" must be an object");
  auto feed_path = text(section, "feedPath");
  if (auto dir = text(section, "releaseDir")) {
    if (!feed_path || !feed_path->starts_with('/')) return std::unexpected("\"update\" needs a feedPath starting with /");
    return feed.publish_made(*feed_path, *dir);
  }
  auto version = text(section, "version");
  if (!feed_path || !feed_path->starts_with('/') || !version)
    return std::unexpected("\"update\" needs a feedPath starting with / and a version");
  auto files = section.find("files");
  if (files == section.end() || !files->is_array() || files->empty())
    return std::unexpected("\"update\" needs a list of files");
  std::vector<ArchiveEntry> entries;
  for (const auto& f : *files) {
    auto path = f.is_object() ? text(f, "path") : std::nullopt;
    if (!path) return std::unexpected("each file of \"update\" needs a path");
    // A file without "text" is empty, and one without "mode" gets 0644.
    ArchiveEntry entry{*path, text(f, "text").value_or(""), 0644};
    if (auto mode = f.find("mode"); mode != f.end()) {
      // Negative or fractional modes fail is_number_unsigned, and larger ones exceed 07777.
      if (!mode->is_number_unsigned() || mode->get<unsigned>() > 07777)
        return std::unexpected(fmt::format("the mode of {} must be a number up to 4095", *path));
      entry.mode = mode->get<unsigned>();
    }
    entries.push_back(std::move(entry));
  }
  // Both archives are built from the same entries, so Linux and Windows receive the same files.
  feed.publish_per_system(*feed_path, *version, make_tar_gz(entries), make_zip(entries));
  return {};
}

}  // namespace fakeworld
