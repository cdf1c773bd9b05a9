// The update side of the local world: the backend's update-feed and
// release-channel endpoints, and package feeds whose packages are signed in
// minisign's format with a key of the world's own.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeworld/world.hpp"

namespace fakeworld {

inline constexpr const char* kUpdateFeedPath = "/v1/launcher/update-feed";
inline constexpr const char* kChannelPath = "/v1/launcher/channel";
// The public key of the world's signatures, as a configuration's "pubkey".
inline constexpr const char* kPublicKeyPath = "/launcher/public-key";

// An Ed25519 key in minisign's format, derived from a 32-byte seed.
class SigningKey {
 public:
  SigningKey(std::string_view seed32, std::array<std::uint8_t, 8> key_id);
  // Base64 of the public key file, as the launcher configuration holds it.
  std::string public_key_base64() const;
  // The signature file's text; prehashed ("ED") unless legacy is asked.
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:0\tfile:package.tar.gz",
                   bool legacy = false) const;

 private:
  std::string seed_;
  std::string public_key_;
  std::array<std::uint8_t, 8> key_id_;
};

// The world's fixed demo key.
SigningKey demo_signing_key();

struct ChannelRecord {
  std::string channel = "stable";
  bool can_switch = true;
  std::vector<std::string> roles = {"player"};
  bool is_admin = false;
  std::string stable_feed_url;  // the feed each channel reports
  std::string beta_feed_url;
  std::optional<std::string> modpack_manifest_path = "/v1/mods/manifest";
  std::optional<std::string> modpack_version = "1.0.0";
};

class UpdateFeed {
 public:
  UpdateFeed(World& world, SigningKey key = demo_signing_key());

  const SigningKey& key() const { return key_; }

  // Serves a release at feed_path ("/launcher/latest.json"), its package at
  // "/packages/<version>.tar.gz", signed with the world's key unless a
  // signature is given.
  void publish(const std::string& feed_path, const std::string& version, std::string package,
               std::optional<std::string> notes = std::nullopt, std::optional<std::string> signature = std::nullopt);
  // Serves a release whose Linux entry is a tar.gz and whose Windows entry a
  // ZIP, each at its own address and signed on its own, as a real feed does.
  void publish_per_system(const std::string& feed_path, const std::string& version, std::string tar_gz,
                          std::string zip);
  // Serves what scripts/package made in `dir`: its latest.json as is at
  // feed_path, and each package in it at "/packages/<file name>" (so the
  // packages must have been made with that base address).
  std::expected<void, std::string> publish_made(const std::string& feed_path, const std::filesystem::path& dir);
  // The feed answers 204: nothing to offer.
  void publish_nothing(const std::string& feed_path);

  // What the backend says about the player (any bearer token is accepted;
  // none gets 401).
  void set_channel(ChannelRecord record);
  ChannelRecord channel() const;

 private:
  struct Offer {
    const char* platform;
    std::string path;
    std::string package;
    std::string signature;
  };
  void serve_feed(const std::string& feed_path, nlohmann::json release);
  void serve_release(const std::string& feed_path, const std::string& version, std::vector<Offer> offers,
                     std::optional<std::string> notes);

  World& world_;
  SigningKey key_;
  mutable std::mutex mu_;
  ChannelRecord record_;
  std::map<std::string, nlohmann::json> feeds_;  // null: answer 204
  std::map<std::string, std::string> packages_;
};

// A scenario's "update" section: a release at "feedPath" of "version" whose
// package holds "files" ({"path", "text", "mode"}), signed with the world's
// key; a tar.gz for Linux, a ZIP for Windows. A package a launcher must refuse is published this way.
// With "releaseDir" instead of a version and files, what scripts/package
// made there is served (publish_made).
std::expected<void, std::string> publish_scenario_release(UpdateFeed& feed, const nlohmann::json& section);

}  // namespace fakeworld
