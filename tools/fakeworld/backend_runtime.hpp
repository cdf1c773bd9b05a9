// The runtime part of the local world: the backend's runtime manifest (with
// the player's token checked), a Java runtime archive holding a stand-in
// `java`, and a client jar, all with the digests the manifest names.
//
// Error answers (426, 500, a cut-off body) come from scenario routes, which
// take precedence over these handlers: World::load_scenario on the manifest
// or file path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeworld/world.hpp"

namespace fakeworld {

struct ArchiveEntry {
  std::string path;     // "/"-separated; a trailing "/" makes a folder
  std::string content;  // file bytes
  unsigned mode = 0644;
};

// Archives as a Java vendor ships them, with permission bits kept.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);
std::string make_zip(const std::vector<ArchiveEntry>& entries);

// A shell script that answers "-version" as a JVM does: the banner on
// stderr, first line `openjdk version "<version_text>" ...`.
std::string java_stub_script(std::string_view version_text);

// A Java home named `top` holding bin/java (the stand-in, executable) and a
// library file, packed as `archive_type` ("zip", else tar.gz).
std::string java_runtime_archive(std::string_view top, std::string_view version_text, std::string_view archive_type);

struct RuntimeBackendOptions {
  std::string token = "player-token";
  std::string manifest_path = "/v1/runtime/manifest";
  std::uint32_t java_major = 21;
  // What the downloaded stand-in prints as its version.
  std::string java_version_text = "21.0.4";
  std::string archive_type = "tar.gz";
  std::string os = "linux";
  std::string arch = "x64";
  std::string minecraft_version = "1.21.1";
  std::string client_jar = "PK\x03\x04 client jar of the local world";
  std::vector<std::string> jvm_args;
};

class RuntimeBackend {
 public:
  RuntimeBackend(World& world, RuntimeBackendOptions options = {});

  const RuntimeBackendOptions& options() const { return options_; }
  std::string java_archive_path() const;
  std::string client_jar_path() const;

  // The manifest as served; a replaced one is served as it is.
  nlohmann::json manifest() const;
  void set_manifest(nlohmann::json manifest);
  // Serves other jar bytes without changing the manifest's digest.
  void set_client_jar(std::string bytes);

 private:
  // Shared with the handlers, which may outlive this object inside the world.
  struct State {
    std::mutex mu;
    std::string jar;
    nlohmann::json manifest;
  };

  RuntimeBackendOptions options_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fakeworld
