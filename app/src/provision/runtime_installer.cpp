#include "provision/runtime_installer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/program_search.hpp"
#include "core/utf8.hpp"
#include "provision/archive.hpp"
#include "provision/runtime_place.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::runtime";

struct ChosenJava {
  std::string binary;
  std::string source;
  std::uint32_t major = 0;
};

bool is_hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string display(const fs::path& p) { return core::utf8::decode_lossy(core::path_utf8(p)); }

std::optional<std::string> process_getenv(std::string_view name) {
  return core::env_utf8(std::string(name).c_str());
}

std::expected<fs::path, std::string> resolve_app_data_dir(const RuntimeContext& ctx) {
  if (!ctx.app_data_dir) return std::unexpected("failed to resolve app data dir: no application data folder");
  auto dir = ctx.app_data_dir();
  if (!dir) return std::unexpected(fmt::format("failed to resolve app data dir: {}", dir.error()));
  return *dir;
}

std::expected<void, std::string> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  return {};
}

// The version names a folder and a file: it must be one plain path component.
std::expected<void, std::string> check_version_name(std::string_view version) {
  auto joined = core::safe_join("versions", version);
  if (!joined || version.find('/') != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "runtime manifest names an unusable Minecraft version {}: it must be a plain folder name",
        core::utf8::debug_quoted(version)));
  }
  return {};
}

const JavaBuild* own_build(const JavaRequirement& java) {
  auto build = std::find_if(java.builds.begin(), java.builds.end(),
                            [](const JavaBuild& b) { return b.os == kJavaBuildOs && b.arch == kJavaBuildArch; });
  return build == java.builds.end() ? nullptr : &*build;
}

// Everything of the manifest that a later step relies on, checked before
// anything is downloaded: a broken manifest fails at once, not after a
// Java download.
std::expected<void, std::string> check_runtime_manifest(const RuntimeManifest& manifest) {
  const MinecraftRequirement& minecraft = manifest.minecraft;
  if (auto ok = check_version_name(minecraft.version); !ok) return ok;
  if (!is_hex_of_length(minecraft.client_sha1, 40)) {
    return std::unexpected(fmt::format(
        "runtime manifest gives an invalid clientSha1 for Minecraft {}: {} is not 40 hexadecimal digits",
        minecraft.version, core::utf8::debug_quoted(minecraft.client_sha1)));
  }
  const JavaBuild* build = own_build(manifest.java);
  if (build && !is_hex_of_length(build->sha256, 64)) {
    return std::unexpected(fmt::format(
        "runtime manifest gives an invalid sha256 for the Java {} {}/{} build: {} is not 64 hexadecimal digits",
        manifest.java.major_version, kJavaBuildOs, kJavaBuildArch, core::utf8::debug_quoted(build->sha256)));
  }
  return {};
}

// Step 1: the runtime this launcher installed earlier for this major version.
std::optional<ChosenJava> installed_java(const RuntimeContext& ctx, const fs::path& java_dir, std::uint32_t major) {
  auto marker = core::read_file(java_dir / "home.txt");
  if (!marker) return std::nullopt;
  fs::path home = core::utf8_path(core::utf8::trim(*marker));
  if (home.empty()) return std::nullopt;
  auto exe = find_java_exe(home);
  if (!exe) return std::nullopt;
  auto found = probe_java_major(core::path_utf8(*exe), ctx.probe_timeout, ctx.ansi_paths);
  if (!found || *found < major) return std::nullopt;
  return ChosenJava{display(*exe), "bundled", *found};
}

// Step 2: JAVA_HOME, then the program search path. Both give full paths: a
// relative JAVA_HOME or a bare name would be looked up from the current
// folder (and on Windows from the launcher's own), where a planted java
// would then run as the player's.
std::optional<ChosenJava> system_java(const RuntimeContext& ctx, std::uint32_t major) {
  auto env = [&](std::string_view name) { return ctx.getenv ? ctx.getenv(name) : process_getenv(name); };
  std::vector<std::string> candidates;
  auto java_home = env("JAVA_HOME");
  if (java_home && core::utf8::is_valid(*java_home) && core::is_absolute_path_text(*java_home)) {
    candidates.push_back(core::path_utf8(core::utf8_path(*java_home) / kJavaBinFolder / kJavaBinaryName));
  }
  if (!ctx.path_java.empty()) {
    const core::ProgramSearchPath search{env("PATH"), env("PATHEXT")};
    if (auto found = core::find_program_on_path(ctx.path_java, search)) candidates.push_back(core::path_utf8(*found));
  }
  for (const auto& candidate : candidates) {
    auto found = probe_java_major(candidate, ctx.probe_timeout, ctx.ansi_paths);
    if (found && *found >= major) return ChosenJava{core::utf8::decode_lossy(candidate), "system", *found};
  }
  return std::nullopt;
}

// Deletes the Java home marker and flushes its folder, so that the deletion
// is on the disk before anything it vouched for changes.
std::expected<void, std::string> remove_marker_durably(const fs::path& marker) {
  std::error_code ec;
  const bool existed = fs::remove(marker, ec);
  if (ec) return std::unexpected(fmt::format("failed to remove Java home marker {}: {}", display(marker), ec.message()));
  if (existed) core::os::flush_folder(marker.parent_path());
  return {};
}

// Step 3: download, verify, unpack and probe the manifest's build.
std::expected<ChosenJava, std::string> install_java(const RuntimeContext& ctx, const core::HttpClient& client,
                                                    const JavaRequirement& java, const fs::path& java_dir) {
  const std::uint32_t major = java.major_version;
  const JavaBuild* build = own_build(java);
  if (!build) {
    return std::unexpected(fmt::format("no Java {} build published for {}/{} in the runtime manifest", major,
                                       kJavaBuildOs, kJavaBuildArch));
  }
  if (auto made = create_dirs(java_dir); !made) return std::unexpected(made.error());

  emit_runtime_progress("installing-java", 0, 0);
  const fs::path archive = java_dir / (build->archive_type == "zip" ? "download.zip" : "download.tar.gz");
  remove_stale_part_files(java_dir);
  // An archive left by an unpack that failed (a full disk, say) is only
  // ever there verified: it was moved into place after its digest matched.
  // Checked again all the same, it saves the whole download.
  auto kept = core::file_digest_hex(core::DigestAlgorithm::sha256, archive);
  if (kept && core::same_hex_digest(*kept, build->sha256)) {
    core::log_info(kTarget, "using the verified Java archive already on disk: {}", archive.string());
  } else {
    // A retry keeps the bar where the last attempt left it.
    std::uint64_t shown_done = 0;
    std::uint64_t shown_total = build->size_bytes;
    DownloadSettings settings = ctx.download;
    settings.on_retry = [&](int attempt) {
      emit_runtime_progress("installing-java", shown_done, shown_total, attempt);
    };
    auto downloaded = download_runtime_file(
        client, build->url, archive, ExpectedDigest{core::DigestAlgorithm::sha256, build->sha256},
        [&](std::uint64_t done, std::uint64_t total) {
          shown_done = done;
          shown_total = total;
          emit_runtime_progress("installing-java", done, total);
        },
        build->size_bytes, settings);
    if (!downloaded) return std::unexpected(downloaded.error());
  }

  emit_runtime_progress("installing-java", 0, 0);
  const fs::path marker = java_dir / "home.txt";
  const fs::path extracted = java_dir / "extracted";
  // The marker goes, for good, before the tree it names is touched: a run cut
  // short from here on leaves no marker, and the next start installs anew
  // instead of trusting a half-unpacked runtime.
  if (auto removed = remove_marker_durably(marker); !removed) return std::unexpected(removed.error());
  {
    std::error_code ignored;
    fs::remove_all(extracted, ignored);
  }
  if (auto made = create_dirs(extracted); !made) return std::unexpected(made.error());
  if (auto unpacked = extract_java_archive(archive, extracted, build->archive_type); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  {
    std::error_code ignored;
    fs::remove(archive, ignored);
  }

  auto exe = find_java_exe(extracted);
  if (!exe) {
    return std::unexpected(fmt::format("downloaded Java {}/{} archive did not contain a bin/{} binary", kJavaBuildOs,
                                       kJavaBuildArch, kJavaBinaryName));
  }
  const fs::path bin = exe->parent_path();
  if (!bin.has_parent_path() || bin.parent_path() == bin) return std::unexpected("unexpected Java archive layout");
  const fs::path home = bin.parent_path();

  // Probe before the marker is written, so the marker only ever names a
  // runtime that runs and is new enough.
  auto found = probe_java_major(core::path_utf8(*exe), ctx.probe_timeout, ctx.ansi_paths);
  if (!found) return std::unexpected("installed Java but could not determine its version");
  if (*found < major) {
    return std::unexpected(fmt::format("downloaded Java reports major {} but {} is required", *found, major));
  }

  // The marker is durable; a power cut must not leave it vouching for files
  // still in the write cache, which the probe above may never have read.
  // A runtime that cannot be flushed still runs, so this only warns.
  auto flushed = ctx.flush_runtime ? ctx.flush_runtime(extracted) : flush_runtime_tree(extracted);
  if (!flushed) core::log_warn(kTarget, "Java runtime not flushed to disk: {}", flushed.error());

  if (auto written = core::replace_file_contents(marker, core::path_utf8(home)); !written) {
    return std::unexpected(fmt::format("failed to write Java home marker {}: {}", marker.string(),
                                       written.error().code.message()));
  }
  return ChosenJava{display(*exe), "bundled", *found};
}

}  // namespace

std::expected<void, std::string> flush_runtime_tree(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    const fs::file_type type = it->symlink_status(kind_ec).type();
    if (kind_ec) return std::unexpected(fmt::format("failed flushing {}: {}", display(it->path()), kind_ec.message()));
    if (type == fs::file_type::regular) files.push_back(it->path());
  }
  if (ec) return std::unexpected(fmt::format("failed flushing {}: {}", display(root), ec.message()));
  return core::flush_files_to_disk(files);
}

nlohmann::ordered_json runtime_status_to_json(const RuntimeStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["javaSource"] = status.java_source;
  out["javaMajorVersion"] = status.java_major_version;
  out["javaBinary"] = status.java_binary;
  out["minecraftVersion"] = status.minecraft_version;
  out["minecraftInstalled"] = status.minecraft_installed;
  out["minecraftClientJar"] = status.minecraft_client_jar;
  return out;
}

std::vector<std::string> filter_zgenerational_flag(const std::vector<std::string>& args, std::uint32_t version) {
  if (version < 23) return args;
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    if (arg != "-XX:+ZGenerational" && arg != "-XX:-ZGenerational") kept.push_back(arg);
  }
  return kept;
}

std::expected<RuntimeStatus, std::string> prepare_runtime(const RuntimeContext& ctx, const core::HttpClient& client,
                                                          const shell::AppConfig& config, std::string_view token) {
  auto url = runtime_manifest_url(config);
  if (!url) return std::unexpected(url.error());

  emit_runtime_progress("checking-java", 0, 0);
  auto manifest = fetch_runtime_manifest(client, *url, token, ctx.launcher_version, ctx.manifest_deadline);
  if (!manifest) return std::unexpected(manifest.error());
  emit_runtime_progress("checking-java", 0, 0);

  const MinecraftRequirement& minecraft = manifest->minecraft;
  if (auto ok = check_runtime_manifest(*manifest); !ok) return std::unexpected(ok.error());

  const std::uint32_t major = manifest->java.major_version;
  auto data_dir = resolve_app_data_dir(ctx);
  if (!data_dir) return std::unexpected(data_dir.error());
  // Below the data folder, or moved where Java can be given its path; a
  // system Java may still serve when neither works.
  auto java_dir = runtime_java_dir(*data_dir, major, ctx.ansi_paths ? *ctx.ansi_paths : core::ansi_path_system());

  std::optional<ChosenJava> chosen = java_dir ? installed_java(ctx, *java_dir, major) : std::nullopt;
  if (!chosen) chosen = system_java(ctx, major);
  if (!chosen) {
    if (!java_dir) return std::unexpected(java_dir.error());
    auto installed = install_java(ctx, client, manifest->java, *java_dir);
    if (!installed) return std::unexpected(installed.error());
    chosen = std::move(*installed);
  }
  core::log_info(kTarget, "java ready: major {} ({})", chosen->major, chosen->source);

  emit_runtime_progress("checking-minecraft", 0, 0);
  data_dir = resolve_app_data_dir(ctx);
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path version_dir = *data_dir / "minecraft" / "versions" / minecraft.version;
  const fs::path jar = version_dir / (minecraft.version + ".jar");

  bool installed_now = false;
  auto current = core::file_digest_hex(core::DigestAlgorithm::sha1, jar);
  if (!current || !core::same_hex_digest(*current, minecraft.client_sha1)) {
    emit_runtime_progress("installing-minecraft", 0, 0);
    if (auto made = create_dirs(version_dir); !made) return std::unexpected(made.error());
    remove_stale_part_files(version_dir);
    auto downloaded = download_runtime_file(
        client, minecraft.client_download_url, jar, ExpectedDigest{core::DigestAlgorithm::sha1, minecraft.client_sha1},
        [&](std::uint64_t done, std::uint64_t total) {
          emit_runtime_progress("installing-minecraft", done, total);
        },
        minecraft.client_size_bytes, ctx.download);
    if (!downloaded) return std::unexpected(downloaded.error());
    installed_now = true;
  }

  emit_runtime_progress("done", 0, 0);

  RuntimeStatus status;
  status.java_source = chosen->source;
  status.java_major_version = chosen->major;
  status.java_binary = chosen->binary;
  status.minecraft_version = minecraft.version;
  status.minecraft_installed = installed_now;
  status.minecraft_client_jar = display(jar);
  status.jvm_args = filter_zgenerational_flag(manifest->java.jvm_args, chosen->major);
  status.fabric = manifest->fabric;
  status.neoforge = manifest->neoforge;
  return status;
}

}  // namespace provision
