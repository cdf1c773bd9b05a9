/*
 * Stands up a local copy of the game download sites: a version manifest and version JSON, an asset
 * index with its objects, base libraries, a fabric profile with its maven files, and a neoforge
 * installer with its libraries. Every file lives in one shared path-to-bytes map that put,
 * put_maven and remove edit under a lock, and one handler per URL prefix serves that map by exact
 * path. The constructor fills the map in dependency order, because each JSON embeds the SHA-1 and
 * size of the bytes it names. The setters re-serve a changed file under the same path.
 */
#include "fakeworld/game_mirror.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "fakeworld/backend_runtime.hpp"

namespace fakeworld {

namespace {

using nlohmann::json;

constexpr std::string_view kMojangMeta = "/mojang-meta";
constexpr std::string_view kMojangLibraries = "/mojang-libraries";
constexpr std::string_view kMojangResources = "/mojang-resources";
constexpr std::string_view kFabricMeta = "/fabric-meta/v2/versions/loader";
constexpr std::string_view kFabricMaven = "/fabric-maven";
constexpr std::string_view kNeoForgeMaven = "/neoforge-maven/releases";

// Empty when the build defines no class directory; installer_available then answers false.
std::filesystem::path installer_class_file() {
#ifdef STUBGAME_CLASSES_DIR
  return std::filesystem::path(STUBGAME_CLASSES_DIR) / "StubInstaller.class";
#else
  return {};
#endif
}

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns group:artifact:version[:classifier] into a maven path; e.g.
// "org.lwjgl:lwjgl:3.3.3:natives-linux" gives
// "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar". Fewer than three parts throw
// out_of_range, and any fifth part is ignored.
std::string maven_rel(std::string_view coordinates) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in{std::string(coordinates)};
  while (std::getline(in, part, ':')) parts.push_back(part);
  std::string group = parts.at(0);
  for (auto& c : group)
    if (c == '.') c = '/';
  std::string rel = fmt::format("{}/{}/{}/{}-{}", group, parts.at(1), parts.at(2), parts.at(1), parts.at(2));
  if (parts.size() == 4) rel += "-" + parts[3];
  return rel + ".jar";
}

// A real (stored) jar, so a JVM can open every file of a prepared classpath.
std::string tiny_jar(const std::string& what) {
  // Two stored entries, so each library is a distinct jar that can be opened and whose text names
  // it.
  return make_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n", 0644},
                   {"about.txt", "library file of the local world: " + what + "\n", 0644}});
}

// A library entry of a version JSON or NeoForge profile.
json library_json(const MirrorLibrary& lib, std::optional<std::string_view> only_os = std::nullopt) {
  json entry = {{"name", lib.name},
                {"downloads",
                 {{"artifact",
                   {{"path", lib.path}, {"sha1", core::sha1_hex(lib.bytes)}, {"size", lib.bytes.size()},
                    {"url", lib.url}}}}}};
  // With only_os set, the library gets one allow rule for that OS, so launchers following the
  // rules skip it elsewhere.
  if (only_os) entry["rules"] = json::array({{{"action", "allow"}, {"os", {{"name", *only_os}}}}});
  return entry;
}

}  // namespace

GameMirror::GameMirror(World& world, GameMirrorOptions options) : world_(world), options_(std::move(options)) {
  const std::string& mc = options_.minecraft_version;
  // Each base library is served under the libraries prefix, and its entry carries the URL that
  // serves it.
  auto mojang_lib = [&](std::string name) {
    std::string rel = maven_rel(name);
    MirrorLibrary lib{name, rel, tiny_jar(name), world_.url(std::string(kMojangLibraries) + "/" + rel)};
    put(std::string(kMojangLibraries) + "/" + rel, lib.bytes);
    return lib;
  };
  // Order matters here: the version JSON below picks these by index and gives the last two their
  // OS rules.
  base_libraries_ = {
      mojang_lib("com.mojang:brigadier:1.3.10"),
      mojang_lib("org.ow2.asm:asm:9.6"),
      mojang_lib("org.lwjgl:lwjgl:3.3.3"),
      mojang_lib("org.lwjgl:lwjgl:3.3.3:natives-linux"),
      mojang_lib("org.lwjgl:lwjgl:3.3.3:natives-windows"),
  };

  // Asset objects, with two names sharing one object as real indexes do.
  json objects = json::object();
  for (std::size_t i = 0; i < options_.asset_objects; ++i) {
    std::string bytes = fmt::format("asset object {} of the local world", i);
    std::string hash = core::sha1_hex(bytes);
    // Objects are keyed by their SHA-1 and served under its first two hex digits; e.g. a hash
    // starting "ab" is served at <resources>/ab/<hash>.
    asset_objects_[hash] = bytes;
    put(fmt::format("{}/{}/{}", kMojangResources, hash.substr(0, 2), hash), bytes);
    objects[fmt::format("minecraft/sounds/thing{}.ogg", i)] = {{"hash", hash}, {"size", bytes.size()}};
    // The first object is also listed under a second name, so the index names one object twice.
    if (i == 0) objects["minecraft/lang/copy_of_thing0.json"] = {{"hash", hash}, {"size", bytes.size()}};
  }
  // The index is served before the version JSON is built, because the version names the index's
  // SHA-1 and size.
  std::string index = json({{"objects", objects}}).dump();
  put(asset_index_path(), index);

  json version = {
      {"id", mc},
      {"type", "release"},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"assets", options_.asset_index_id},
      {"assetIndex",
       {{"id", options_.asset_index_id},
        {"sha1", core::sha1_hex(index)},
        {"size", index.size()},
        {"totalSize", 1234},
        {"url", world_.url(asset_index_path())}}},
      {"javaVersion", {{"component", "java-runtime-delta"}, {"majorVersion", options_.java_major}}},
      {"arguments",
       {{"game", json::array({"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                              "${game_directory}",
                              {{"rules", json::array({{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}})},
                               {"value", "--demo"}}})},
        {"jvm", json::array({{{"rules", json::array({{{"action", "allow"}, {"os", {{"name", "windows"}}}}})},
                              {"value", "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe"}},
                             "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"})}}},
      {"libraries", json::array({library_json(base_libraries_[0]), library_json(base_libraries_[1]),
                                 library_json(base_libraries_[2]), library_json(base_libraries_[3], "linux"),
                                 library_json(base_libraries_[4], "windows")})},
  };
  // Holds one older entry with a placeholder digest; set_version_json adds the current version in
  // front of it.
  manifest_ = {{"latest", {{"release", mc}, {"snapshot", mc}}},
               {"versions", json::array({{{"id", "1.20.1"},
                                          {"type", "release"},
                                          {"url", world_.url(std::string(kMojangMeta) + "/v1/versions/1.20.1.json")},
                                          {"sha1", std::string(40, '0')}}})}};
  // Serves both the version JSON and the manifest that lists it.
  set_version_json(version);

  // Fabric: one library with its digest in the profile, one known only by
  // its side file, and the loader, whose digest the runtime manifest pins.
  auto fabric_lib = [&](std::string name, std::string bytes) {
    std::string rel = maven_rel(name);
    MirrorLibrary lib{name, rel, std::move(bytes), world_.url(std::string(kFabricMaven) + "/" + rel)};
    put_maven(std::string(kFabricMaven) + "/" + rel, lib.bytes);
    return lib;
  };
  // The loader must stay third, because fabric_loader_sha1 reads index 2.
  fabric_libraries_ = {
      fabric_lib("net.fabricmc:sponge-mixin:0.15.4+mixin.0.8.7", tiny_jar("mixin")),
      fabric_lib("net.fabricmc:intermediary:" + mc, tiny_jar("intermediary")),
      fabric_lib("net.fabricmc:fabric-loader:" + options_.fabric_loader_version,
                 options_.fabric_loader_jar ? *options_.fabric_loader_jar : tiny_jar("fabric loader")),
  };
  // The profile describes its three libraries three ways: name, URL with a trailing slash, SHA-1
  // and size; name and URL without a slash; and name alone. Readers of the last two find digests
  // only in the .sha1 side files that put_maven writes.
  json fabric = {
      {"id", fmt::format("fabric-loader-{}-{}", options_.fabric_loader_version, mc)},
      {"inheritsFrom", mc},
      {"type", "release"},
      {"mainClass", options_.fabric_main_class},
      {"arguments", {{"game", json::array()}, {"jvm", json::array({"-DFabricMcEmu= net.minecraft.client.main.Main "})}}},
      {"libraries",
       json::array({{{"name", fabric_libraries_[0].name},
                     {"url", fabric_maven_base() + "/"},
                     {"sha1", core::sha1_hex(fabric_libraries_[0].bytes)},
                     {"size", fabric_libraries_[0].bytes.size()}},
                    {{"name", fabric_libraries_[1].name}, {"url", fabric_maven_base()}},
                    {{"name", fabric_libraries_[2].name}}})},
  };
  set_fabric_profile(fabric);

  // NeoForge: the profile its installer writes. The client jar comes from
  // the installer itself; the rest is fetched by the launcher.
  const std::string& nf = options_.neoforge_version;
  // The same bytes back the client library entry and the installer's client.jar, so their digests
  // agree.
  neoforge_client_jar_ = tiny_jar("neoforge client " + nf);
  auto neo_lib = [&](std::string name) {
    std::string rel = maven_rel(name);
    MirrorLibrary lib{name, rel, tiny_jar(name), world_.url(std::string(kNeoForgeMaven) + "/" + rel)};
    put_maven(std::string(kNeoForgeMaven) + "/" + rel, lib.bytes);
    return lib;
  };
  // The client library has an empty URL and is never put in the map, so it reaches the player only
  // inside the installer.
  neoforge_libraries_ = {
      neo_lib("net.neoforged.fancymodloader:loader:4.0.31"),
      neo_lib("org.ow2.asm:asm:9.7"),
      MirrorLibrary{"net.neoforged:neoforge:" + nf + ":client", maven_rel("net.neoforged:neoforge:" + nf + ":client"),
                    neoforge_client_jar_, ""},
  };
  // Built before build_installer runs, because the installer packs this profile as version.json.
  neoforge_profile_ = {
      {"id", "neoforge-" + nf},
      {"inheritsFrom", mc},
      {"type", "release"},
      {"mainClass", options_.neoforge_main_class},
      {"arguments",
       {{"game", json::array({"--fml.neoForgeVersion", nf, "--fml.mcVersion", mc, "--launchTarget", "forgeclient"})},
        {"jvm", json::array({"-DlibraryDirectory=${library_directory}"})}}},
      {"libraries", json::array({library_json(neoforge_libraries_[0]), library_json(neoforge_libraries_[1]),
                                 library_json(neoforge_libraries_[2])})},
  };
  build_installer();

  // Captures the shared file map rather than this and looks up the request path exactly. A path
  // not in the map gets 404, and a .json suffix picks the JSON content type.
  auto serve = [files = files_](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(files->mu);
    auto it = files->bytes.find(req.path);
    if (it == files->bytes.end()) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    res.set_content(it->second, req.path.ends_with(".json") ? "application/json" : "application/octet-stream");
  };
  for (std::string_view prefix : {kMojangMeta, kMojangLibraries, kMojangResources, kFabricMeta, kFabricMaven,
                                  kNeoForgeMaven}) {
    world_.handle("GET", std::string(prefix) + "/*", serve);
  }
}

std::string GameMirror::version_manifest_base() const { return world_.url(kMojangMeta); }
std::string GameMirror::asset_object_base() const { return world_.url(kMojangResources); }
std::string GameMirror::fabric_meta_base() const { return world_.url(kFabricMeta); }
std::string GameMirror::fabric_maven_base() const { return world_.url(kFabricMaven); }
std::string GameMirror::neoforge_maven_base() const { return world_.url(kNeoForgeMaven); }

std::string GameMirror::version_manifest_path() const {
  return std::string(kMojangMeta) + "/mc/game/version_manifest_v2.json";
}
std::string GameMirror::version_json_path() const {
  return fmt::format("{}/v1/versions/{}.json", kMojangMeta, options_.minecraft_version);
}
std::string GameMirror::asset_index_path() const {
  return fmt::format("{}/v1/indexes/{}.json", kMojangMeta, options_.asset_index_id);
}
std::string GameMirror::fabric_profile_path() const {
  return fmt::format("{}/{}/{}/profile/json", kFabricMeta, options_.minecraft_version,
                     options_.fabric_loader_version);
}
std::string GameMirror::neoforge_installer_path() const {
  const auto& v = options_.neoforge_version;
  return fmt::format("{}/net/neoforged/neoforge/{}/neoforge-{}-installer.jar", kNeoForgeMaven, v, v);
}

// A removed file parses as JSON null instead of throwing.
json GameMirror::version_json() const { return json::parse(served(version_json_path()).value_or("null")); }
json GameMirror::fabric_profile() const { return json::parse(served(fabric_profile_path()).value_or("null")); }
// Returned from the member rather than from served bytes, because the profile is served only
// inside the installer.
json GameMirror::neoforge_profile() const { return neoforge_profile_; }

void GameMirror::set_version_json(const json& version) {
  std::string bytes = version.dump(2);
  put(version_json_path(), bytes);
  // Works on a copy of manifest_, so repeated calls list the current version once instead of
  // stacking entries.
  json listed = manifest_;
  json entry = {{"id", options_.minecraft_version},
                {"type", "release"},
                {"url", world_.url(version_json_path())},
                {"time", "2024-08-08T12:24:45+00:00"},
                {"releaseTime", "2024-08-08T12:24:45+00:00"},
                {"sha1", core::sha1_hex(bytes)},
                {"complianceLevel", 1}};
  listed["versions"].insert(listed["versions"].begin(), entry);
  put(version_manifest_path(), listed.dump());
}

void GameMirror::set_fabric_profile(const json& profile) { put(fabric_profile_path(), profile.dump()); }

// Rebuilding changes the installer's bytes, and so its .sha1 side file and what
// neoforge_installer_sha1 returns.
void GameMirror::set_installer_mode(std::string_view mode) {
  options_.installer_mode = std::string(mode);
  build_installer();
}

std::string GameMirror::fabric_loader_sha1() const { return core::sha1_hex(fabric_libraries_.at(2).bytes); }

std::string GameMirror::neoforge_installer_sha1() const {
  // Hashes the bytes served now; if the installer was removed, the hash is taken over no bytes.
  return core::sha1_hex(served(neoforge_installer_path()).value_or(""));
}

void GameMirror::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(files_->mu);
  files_->bytes[path] = std::move(bytes);
}

// Only this one path is dropped; a maven file's .sha1 side file stays served.
void GameMirror::remove(const std::string& path) {
  std::lock_guard lock(files_->mu);
  files_->bytes.erase(path);
}

std::optional<std::string> GameMirror::served(const std::string& path) const {
  std::lock_guard lock(files_->mu);
  auto it = files_->bytes.find(path);
  if (it == files_->bytes.end()) return std::nullopt;
  return it->second;
}

bool GameMirror::installer_available() {
  std::error_code ec;
  auto file = installer_class_file();
  // Filesystem errors go into ec, so a missing or unreadable location answers false instead of
  // throwing.
  return !file.empty() && std::filesystem::is_regular_file(file, ec);
}

std::optional<std::string> GameMirror::stub_game_jar() {
#ifdef STUBGAME_JAR
  std::error_code ec;
  // The jar is read from disk at each call and is not cached.
  if (std::filesystem::is_regular_file(STUBGAME_JAR, ec)) return read_bytes(STUBGAME_JAR);
#endif
  return std::nullopt;
}

void GameMirror::put_maven(const std::string& path, std::string bytes) {
  // Each maven file gets a side file at path + ".sha1" holding its hex SHA-1.
  put(path + ".sha1", core::sha1_hex(bytes));
  put(path, std::move(bytes));
}

void GameMirror::build_installer() {
  // The installer's settings as a properties file, rebuilt from the current version and mode on
  // every call.
  std::string properties = fmt::format("version={}\nmode={}\nlines=9\n", options_.neoforge_version,
                                       options_.installer_mode);
  std::vector<ArchiveEntry> entries = {
      {"META-INF/", "", 0755},
      {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: StubInstaller\r\n\r\n", 0644},
      {"stub-installer.properties", properties, 0644},
      {"version.json", neoforge_profile_.dump(2), 0644},
      {"client.jar", neoforge_client_jar_, 0644},
  };
  // The class file is added only when the build provides one.
  if (installer_available()) entries.push_back({"StubInstaller.class", read_bytes(installer_class_file()), 0644});
  put_maven(neoforge_installer_path(), make_zip(entries));
}

void add_game_mirror(World& world) {
  // A second call replaces and destroys the previous mirror; the handlers it registered keep their
  // own reference to its file map.
  static std::unique_ptr<GameMirror> mirror;
  mirror = std::make_unique<GameMirror>(world);
}

}  // namespace fakeworld
