// The mod pack part of the local world: the backend's mod pack manifest
// (with the player's token checked), the files it names under the backend,
// and an outside mirror that serves the same files without a token.
//
// Failures are queued per path: the next calls answer the queued statuses
// (or cut the body short), then the real content is served again, so retry
// paths can be walked against the real handlers.
#pragma once

#include <chrono>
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

// One file of the pack as the manifest lists it.
struct PackFile {
  std::string id;
  std::string content;
  std::optional<std::string> dir;         // none, "mods", "shaderpacks", "resourcepacks"
  std::optional<std::string> min_preset;  // none, "low", "medium", "high"
  bool in_packs = false;                  // listed under "packs" instead of "mods"
};

struct PackConfigFile {
  std::string path;  // relative to the game folder, e.g. "config/mod.toml"
  std::string content;
  std::string mode = "overwrite";
  std::optional<std::vector<std::string>> keys;
};

struct ModsBackendOptions {
  std::string token = "player-token";
  // Any non-empty bearer token passes (the demo's sign-in makes its own).
  bool accept_any_token = false;
  std::string manifest_path = "/v1/modpack/manifest";
  std::string modpack_version = "2026.12.1";
  std::vector<PackFile> files;
  std::vector<PackConfigFile> configs;
};

// A small pack: two mods (one the skin loader), a shader pack, a resource
// pack for medium and up, and one merged client configuration file.
ModsBackendOptions demo_mods_options();

class ModsBackend {
 public:
  // Paths of the served files: "<files prefix><name>" under the backend
  // (token required) and "<mirror prefix><name>" (no token looked at).
  static constexpr std::string_view kFilesPrefix = "/v1/modpack/files/";
  static constexpr std::string_view kMirrorPrefix = "/mirror/";

  ModsBackend(World& world, ModsBackendOptions options = {});

  const ModsBackendOptions& options() const { return options_; }

  // The manifest as served; a replaced one is served as it is.
  nlohmann::json manifest() const;
  void set_manifest(nlohmann::json manifest);
  // The manifest entry of a file as the constructor lists it.
  static nlohmann::json entry_json(const PackFile& file);

  // Serves bytes under both prefixes and gives the name to append to them.
  std::string serve(std::string name, std::string bytes);
  // Lists the file in the manifest (mods or packs) and serves it.
  void add_file(const PackFile& file);
  // Removes the manifest entry with that id (the file stays served).
  void remove_file(std::string_view id);
  // Serves other bytes under a name without touching the manifest.
  void replace_content(const std::string& name, std::string bytes);

  // The next calls of the manifest or of one served name answer these
  // statuses, one each; 0 sends the head and half the body, then closes.
  void fail_manifest(std::vector<int> statuses);
  void fail_file(const std::string& name, std::vector<int> statuses);

  // Sends the file without a length, in `pieces` chunks with `pause` before
  // each (0 pieces: one chunk at once).
  void stream_file(const std::string& name, int pieces = 0, std::chrono::milliseconds pause = {});

  // The served name of a file: its SHA-256 and the manifest's display name.
  static std::string served_name(const PackFile& file);

 private:
  struct State {
    std::mutex mu;
    nlohmann::json manifest;
    std::map<std::string, std::string> files;
    std::vector<int> manifest_failures;
    std::map<std::string, std::vector<int>> file_failures;
    struct Streamed {
      int pieces = 0;
      std::chrono::milliseconds pause{};
    };
    std::map<std::string, Streamed> streamed;
  };

  ModsBackendOptions options_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fakeworld
