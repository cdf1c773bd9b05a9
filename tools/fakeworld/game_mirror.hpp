// The game's outside services in the local world: Mojang's version manifest,
// version JSON, libraries, asset index and objects; Fabric's metadata service
// and Maven repository; NeoForge's Maven repository with an installer jar
// (the stub installer of tools/stubgame, carrying the profile it writes).
//
// Every document names the world's own addresses and the true digests of
// what is served. Files live in one table (world path -> bytes): tests
// replace or remove entries to make a file wrong or missing, or put a
// scenario route on a path to make the service misbehave. Maven files are
// served with ".sha1" side files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeworld/world.hpp"

namespace fakeworld {

struct GameMirrorOptions {
  std::string minecraft_version = "1.21.1";
  std::uint32_t java_major = 21;
  std::string asset_index_id = "17";
  std::size_t asset_objects = 5;
  std::string fabric_loader_version = "0.16.10";
  std::string fabric_main_class = "net.fabricmc.loader.impl.launch.knot.KnotClient";
  // The loader jar's bytes (a tiny jar of its own by default); with the stub
  // game's jar and main class "StubGame" a prepared game really starts.
  std::optional<std::string> fabric_loader_jar;
  std::string neoforge_version = "21.1.77";
  std::string neoforge_main_class = "cpw.mods.bootstraplauncher.BootstrapLauncher";
  // How the stub installer behaves (see tools/stubgame/StubInstaller.java).
  std::string installer_mode = "ok";
};

// One library file as the mirror serves it.
struct MirrorLibrary {
  std::string name;  // Maven coordinates
  std::string path;  // relative to the libraries folder
  std::string bytes;
  std::string url;   // where the mirror serves it
};

class GameMirror {
 public:
  explicit GameMirror(World& world, GameMirrorOptions options = {});

  const GameMirrorOptions& options() const { return options_; }

  // Base addresses, as the launcher's settings take them.
  std::string version_manifest_base() const;
  std::string asset_object_base() const;
  std::string fabric_meta_base() const;
  std::string fabric_maven_base() const;
  std::string neoforge_maven_base() const;

  // World paths of the single documents.
  std::string version_manifest_path() const;
  std::string version_json_path() const;
  std::string asset_index_path() const;
  std::string fabric_profile_path() const;
  std::string neoforge_installer_path() const;

  // The documents as served.
  nlohmann::json version_json() const;
  nlohmann::json fabric_profile() const;
  nlohmann::json neoforge_profile() const;
  // Serves a new version JSON and puts its digest into the manifest.
  void set_version_json(const nlohmann::json& version);
  void set_fabric_profile(const nlohmann::json& profile);
  // Rebuilds the installer jar (and its side file) for another behaviour.
  void set_installer_mode(std::string_view mode);

  // What the base game, Fabric and NeoForge profiles list, in order. The
  // base list holds one library for Linux and one for Windows only; the
  // NeoForge list replaces the base's org.ow2.asm:asm.
  const std::vector<MirrorLibrary>& base_libraries() const { return base_libraries_; }
  const std::vector<MirrorLibrary>& fabric_libraries() const { return fabric_libraries_; }
  const std::vector<MirrorLibrary>& neoforge_libraries() const { return neoforge_libraries_; }
  // Asset objects by hash.
  const std::map<std::string, std::string>& asset_objects() const { return asset_objects_; }
  std::string fabric_loader_sha1() const;
  std::string neoforge_installer_sha1() const;
  // The client jar the installer writes.
  const std::string& neoforge_client_jar() const { return neoforge_client_jar_; }

  // The file table.
  void put(const std::string& path, std::string bytes);
  void remove(const std::string& path);
  std::optional<std::string> served(const std::string& path) const;

  // Whether the stub installer's classes were built (a JDK was found).
  static bool installer_available();
  // The stub game's jar (main class "StubGame"), when it was built.
  static std::optional<std::string> stub_game_jar();

 private:
  struct Files {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> bytes;
  };

  void put_maven(const std::string& path, std::string bytes);
  void build_installer();

  World& world_;
  GameMirrorOptions options_;
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  std::vector<MirrorLibrary> base_libraries_;
  std::vector<MirrorLibrary> fabric_libraries_;
  std::vector<MirrorLibrary> neoforge_libraries_;
  std::map<std::string, std::string> asset_objects_;
  std::string neoforge_client_jar_;
  nlohmann::json manifest_;
  nlohmann::json neoforge_profile_;
};

// Registers the game mirror with default options on a world (for the
// program and the demo); the mirror lives as long as the process.
void add_game_mirror(World& world);

}  // namespace fakeworld
