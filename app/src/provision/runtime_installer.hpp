// Makes sure the computer holds a Java runtime of the major version that the
// runtime manifest asks for and the exact Minecraft client jar it pins:
// the launcher's own earlier install, else a system Java, else a download;
// the client jar is checked by its SHA-1 and downloaded when it differs.
//
// Folders under the application data folder:
//   runtime/java/<major>/home.txt      the installed Java home, as text
//   runtime/java/<major>/extracted/    the unpacked runtime
//   minecraft/versions/<v>/<v>.jar     the client jar
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "provision/download.hpp"
#include "provision/java_probe.hpp"
#include "provision/runtime_manifest.hpp"
#include "provision/setup_locks.hpp"
#include "shell/config.hpp"

namespace core {
class HttpClient;
}

namespace provision {

// The manifest build this program can run.
#ifdef _WIN32
inline constexpr std::string_view kJavaBuildOs = "windows";
#else
inline constexpr std::string_view kJavaBuildOs = "linux";
#endif
inline constexpr std::string_view kJavaBuildArch = "x64";

struct RuntimeStatus {
  std::string java_source;  // "bundled" or "system"
  std::uint32_t java_major_version = 0;
  std::string java_binary;  // the full path of the chosen Java
  std::string minecraft_version;
  bool minecraft_installed = false;  // this call downloaded the jar
  std::string minecraft_client_jar;
  std::vector<std::string> jvm_args;
  std::optional<FabricRequirement> fabric;
  std::optional<NeoForgeRequirement> neoforge;
};

// The answer of the ensure_runtime command: the first six fields, in order.
nlohmann::ordered_json runtime_status_to_json(const RuntimeStatus& status);

// From Java 23 on, -XX:+ZGenerational and -XX:-ZGenerational are left out
// (the flag is gone and would stop the JVM); everything else stays in order.
std::vector<std::string> filter_zgenerational_flag(const std::vector<std::string>& args, std::uint32_t version);

// What prepare_runtime needs of the running application besides the event
// sink (platform/events.hpp), with production defaults; tests replace the
// folder, the environment, the search name and the pauses.
struct RuntimeContext {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // Environment lookup (JAVA_HOME, PATH, PATHEXT); the process environment when empty.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // The last system candidate: the name looked for in PATH's absolute folders.
  std::string path_java = std::string(kJavaBinaryName);
  std::string launcher_version = std::string(kLauncherVersion);
  core::Duration probe_timeout = kJavaProbeTimeout;
  // What the system says about paths handed to Java; the running system's when null.
  const core::AnsiPathSystem* ansi_paths = nullptr;
  DownloadSettings download;
  // Writes the unpacked runtime through to the disk before its marker is
  // written; flush_runtime_tree when empty.
  std::function<std::expected<void, std::string>(const std::filesystem::path& root)> flush_runtime;
  // Bound on the whole runtime manifest exchange.
  std::chrono::milliseconds manifest_deadline = kManifestDeadline;
};

// Flushes every regular file below root (links are not followed) and the
// folders that hold them. The first failure ends it, naming the path.
std::expected<void, std::string> flush_runtime_tree(const std::filesystem::path& root);

// Fetches the manifest, chooses or installs Java, checks or downloads the
// client jar, and reports progress ("runtime-setup-progress"). The caller
// holds the runtime lock.
std::expected<RuntimeStatus, std::string> prepare_runtime(const RuntimeContext& ctx, const core::HttpClient& client,
                                                          const shell::AppConfig& config, std::string_view token);

}  // namespace provision
