/*
 * Builds a first-run download set of chosen sizes on a fakeworld::World: a Java runtime archive, a
 * mod pack, game libraries, asset objects and a Fabric profile, all filled with reproducible
 * noise. Everything is served at the world's own address, but each URL inside the manifests,
 * version JSON and profiles is rewritten to base_, so clients fetch through that base. paths_
 * gathers every served path in the order it is set up, and urls() prefixes each with base_.
 * config(), sources() and the install methods point the launcher's runtime, mod and game
 * preparation at base_ with kToken.
 */
#include "linkshaper/first_run_world.hpp"

#include <fmt/format.h>

#include "core/digest.hpp"

namespace linkshaper {

namespace {

using nlohmann::json;

// Rewrites every text in a document that starts with `from` to start with `to`.
void rebase(json& doc, const std::string& from, const std::string& to) {
  // Only string values are rewritten, never object keys. With from "A" and to "B", "A/x" becomes
  // "B/x", while "x/A" stays as it is.
  if (doc.is_string()) {
    auto text = doc.get<std::string>();
    if (text.starts_with(from)) doc = to + text.substr(from.size());
  } else if (doc.is_structured()) {
    // Iterating an object visits its values, so nested arrays and objects at any depth are
    // covered.
    for (auto& child : doc) rebase(child, from, to);
  }
}

std::string rebased(std::string text, const std::string& from, const std::string& to) {
  // Unlike rebase, this replaces every occurrence anywhere in the text. The search resumes after
  // the inserted text, so a to that contains from is not rewritten again. With from "a" and to
  // "ab", "aa" becomes "abab".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::size_t scale(std::size_t bytes, double factor) {
  // The floor of 1 keeps every blob non-empty: 1000 bytes at factor 0.0001 gives 0.1, which
  // truncates to 0 and is raised to 1.
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(bytes) * factor));
}

}  // namespace

FirstRunSizes FirstRunSizes::scaled(double factor) const {
  // The counts of mods, libraries and asset objects are copied unchanged; only the byte size per
  // item is scaled.
  FirstRunSizes s = *this;
  s.java_bytes = scale(java_bytes, factor);
  s.client_jar_bytes = scale(client_jar_bytes, factor);
  s.mod_bytes = scale(mod_bytes, factor);
  s.library_bytes = scale(library_bytes, factor);
  s.asset_bytes = scale(asset_bytes, factor);
  return s;
}

std::uint64_t FirstRunSizes::total_bytes() const {
  // Example: Java 100, client jar 50, 3 mods of 10, 2 libraries of 20 and 4 objects of 5 bytes
  // gives 100+50+30+40+20 = 240.
  return java_bytes + client_jar_bytes + mods * mod_bytes + libraries * library_bytes + asset_objects * asset_bytes;
}

// The same n and seed always give the same bytes, so sizes and hashes repeat between runs.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Each 64-bit value fills up to eight bytes, low byte first. For n = 10 the second step writes
    // only two bytes.
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(z >> (8 * k));
  }
  return out;
}

FirstRunWorld::FirstRunWorld(fakeworld::World& world, std::string base, const FirstRunSizes& sizes)
    : world_(world), base_(std::move(base)) {
  const std::string direct = world.base_url();
  // The seed is raised after every blob, so no two generated blobs share a seed.
  std::uint64_t seed = 1;

  // The runtime: a Java home whose module image is the bulk of the archive.
  fakeworld::RuntimeBackendOptions runtime_options;
  runtime_options.client_jar = "PK\x03\x04" + noise(sizes.client_jar_bytes, seed++);
  runtime_ = std::make_unique<fakeworld::RuntimeBackend>(world, runtime_options);
  const std::string top = "jdk-" + runtime_options.java_version_text;
  std::string archive = fakeworld::make_tar_gz({
      {top + "/", "", 0755},
      {top + "/bin/", "", 0755},
      {top + "/bin/java", fakeworld::java_stub_script(runtime_options.java_version_text), 0755},
      {top + "/lib/modules", noise(sizes.java_bytes, seed++), 0644},
      {top + "/release", fmt::format("JAVA_VERSION=\"{}\"\n", runtime_options.java_version_text), 0644},
  });
  const std::string archive_path = "/first-run/java-21.tar.gz";
  json runtime_manifest = runtime_->manifest();
  // The manifest's first Java build points at this archive with its actual hash and size, so the
  // download is checked against the bytes served here.
  runtime_manifest["java"]["builds"][0]["url"] = direct + archive_path;
  runtime_manifest["java"]["builds"][0]["sha256"] = core::sha256_hex(archive);
  runtime_manifest["java"]["builds"][0]["sizeBytes"] = archive.size();
  // The archive moves into the handler, which serves it on every GET of that path.
  world.handle("GET", archive_path, [archive = std::move(archive)](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  paths_.push_back(runtime_options.manifest_path);
  paths_.push_back(archive_path);
  paths_.push_back(runtime_->client_jar_path());

  // The mod pack, its files under the backend.
  fakeworld::ModsBackendOptions mods_options;
  for (std::size_t i = 0; i < sizes.mods; ++i)
    mods_options.files.push_back({fmt::format("mod{}", i), noise(sizes.mod_bytes, seed++), "mods", std::nullopt, false});
  mods_ = std::make_unique<fakeworld::ModsBackend>(world, mods_options);
  paths_.push_back(mods_options.manifest_path);
  const json mods_manifest = mods_->manifest();
  for (const auto& e : mods_manifest["mods"]) paths_.push_back(e["path"].get<std::string>());

  // The game files: more and larger libraries, and an index of larger objects.
  fakeworld::GameMirrorOptions mirror_options;
  // The mirror makes no asset objects itself; the index and the objects of the requested size are
  // built below.
  mirror_options.asset_objects = 0;
  mirror_ = std::make_unique<fakeworld::GameMirror>(world, mirror_options);
  json version = mirror_->version_json();
  const auto& first = mirror_->base_libraries().front();
  // The prefix is the part of a library URL between the world address and the library path. For
  // url direct + "/libs/a/b.jar" and path "a/b.jar" it is "/libs/". The mirror must have at least
  // one base library.
  const std::string library_prefix = first.url.substr(direct.size(), first.url.size() - direct.size() - first.path.size());
  for (const auto& lib : version["libraries"]) {
    // The mirror's own libraries, but for the one another system takes.
    if (lib.contains("rules") && lib["rules"][0]["os"]["name"] != "linux") continue;
    paths_.push_back(library_prefix + lib["downloads"]["artifact"]["path"].get<std::string>());
  }
  for (std::size_t i = 0; i < sizes.libraries; ++i) {
    std::string rel = fmt::format("org/example/lib{}/1.{}/lib{}-1.{}.jar", i, i, i, i);
    std::string bytes = "PK\x03\x04" + noise(sizes.library_bytes, seed++);
    // Each added library records the SHA-1 and size of its exact bytes and a direct URL, which is
    // rebased later.
    version["libraries"].push_back(
        {{"name", fmt::format("org.example:lib{}:1.{}", i, i)},
         {"downloads",
          {{"artifact", {{"path", rel}, {"sha1", core::sha1_hex(bytes)}, {"size", bytes.size()}, {"url", direct + library_prefix + rel}}}}}});
    // put serves the bytes at that path, and the same path is listed for urls().
    mirror_->put(library_prefix + rel, std::move(bytes));
    paths_.push_back(library_prefix + rel);
  }
  const std::string objects_prefix = mirror_->asset_object_base().substr(direct.size());
  json objects = json::object();
  std::vector<std::string> object_paths;
  for (std::size_t i = 0; i < sizes.asset_objects; ++i) {
    std::string bytes = noise(sizes.asset_bytes, seed++);
    std::string hash = core::sha1_hex(bytes);
    objects[fmt::format("minecraft/sounds/thing{}.ogg", i)] = {{"hash", hash}, {"size", bytes.size()}};
    // Each object is stored under the first two hex digits of its hash, then the full hash.
    std::string path = fmt::format("{}/{}/{}", objects_prefix, hash.substr(0, 2), hash);
    mirror_->put(path, std::move(bytes));
    object_paths.push_back(path);
  }
  std::string index = json({{"objects", objects}}).dump();
  // The served index and the hash and size written into the version come from the same text, so
  // they match.
  mirror_->put(mirror_->asset_index_path(), index);
  version["assetIndex"]["sha1"] = core::sha1_hex(index);
  version["assetIndex"]["size"] = index.size();
  // Rebasing runs only after every URL is in place, including the libraries added above.
  rebase(version, direct, base_);
  mirror_->set_version_json(version);
  // The version manifest names the version JSON by its world address.
  const std::string manifest_path = mirror_->version_manifest_path();
  // The version manifest is taken as served and rewritten as text. This relies on served() having
  // that path.
  mirror_->put(manifest_path, rebased(*mirror_->served(manifest_path), direct, base_));
  paths_.push_back(manifest_path);
  paths_.push_back(mirror_->version_json_path());

  // Fabric, as the server pins it: its profile, two libraries and the loader
  // (the second known by its side file only).
  json fabric = mirror_->fabric_profile();
  rebase(fabric, direct, base_);
  mirror_->set_fabric_profile(fabric);
  paths_.push_back(mirror_->fabric_profile_path());
  const std::string maven_prefix = mirror_->fabric_maven_base().substr(direct.size()) + "/";
  for (const auto& lib : mirror_->fabric_libraries()) paths_.push_back(maven_prefix + lib.path);
  // Only the second Fabric library also has its .sha1 side file listed, so fabric_libraries() must
  // hold at least two entries.
  paths_.push_back(maven_prefix + mirror_->fabric_libraries()[1].path + ".sha1");
  // The runtime manifest gets the pinned Fabric loader. It is set on the backend only after its
  // final rebase, so it is served with base_ addresses.
  runtime_manifest["fabric"] = {{"loaderVersion", mirror_->options().fabric_loader_version},
                                {"loaderSha1", mirror_->fabric_loader_sha1()}};
  rebase(runtime_manifest, direct, base_);
  runtime_->set_manifest(runtime_manifest);

  paths_.push_back(mirror_->asset_index_path());
  // Asset objects come last in paths_, after the index.
  paths_.insert(paths_.end(), object_paths.begin(), object_paths.end());
}

shell::AppConfig FirstRunWorld::config() const {
  shell::AppConfig config;
  // The launcher's API base is base_, not the world's direct address.
  config.backend.api_base_url = base_;
  config.backend.runtime = shell::RuntimeConfig{runtime_->options().manifest_path};
  config.backend.mods = shell::ModsConfig{mods_->options().manifest_path};
  return config;
}

launch::GameSources FirstRunWorld::sources() const {
  const std::string direct = world_.base_url();
  launch::GameSources s;
  // Each source base has the direct address replaced wherever it occurs.
  s.version_manifest_base = rebased(mirror_->version_manifest_base(), direct, base_);
  s.asset_object_base = rebased(mirror_->asset_object_base(), direct, base_);
  s.fabric_meta_base = rebased(mirror_->fabric_meta_base(), direct, base_);
  s.fabric_maven_base = rebased(mirror_->fabric_maven_base(), direct, base_);
  s.neoforge_maven_base = rebased(mirror_->neoforge_maven_base(), direct, base_);
  return s;
}

std::vector<std::string> FirstRunWorld::urls() const {
  std::vector<std::string> out;
  // Each recorded path joined to base_, in the order it was added.
  for (const auto& p : paths_) out.push_back(base_ + p);
  return out;
}

std::expected<provision::RuntimeStatus, std::string> FirstRunWorld::install_runtime(
    const std::filesystem::path& data_dir, const core::HttpClient& client) const {
  provision::RuntimeContext ctx;
  // The data folder is fixed to the given one, whatever the platform default would be.
  ctx.app_data_dir = [data_dir]() -> std::expected<std::filesystem::path, std::string> { return data_dir; };
  // No Java of the system's: the runtime is downloaded.
  ctx.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // Runs with kToken and the config above, whose runtime manifest path is the backend's own.
  return provision::prepare_runtime(ctx, client, config(), kToken);
}

std::expected<provision::ModSyncResult, std::string> FirstRunWorld::sync_mods(const std::filesystem::path& data_dir,
                                                                              const core::HttpClient& client) const {
  // Mods are synced with the same config and token, into data_dir.
  return provision::sync_modpack(client, config(), kToken, data_dir);
}

std::expected<launch::PreparedGame, std::string> FirstRunWorld::install_game_files(
    const std::filesystem::path& data_dir, const core::HttpClient& client,
    const provision::RuntimeStatus& status) const {
  launch::GameFileSettings settings;
  settings.sources = sources();
  // The game files follow the Minecraft version the runtime step reported and come from the
  // rebased sources.
  return launch::prepare_game(launch::prepare_context_for(data_dir, status.minecraft_version), client, status,
                              settings);
}

}  // namespace linkshaper
