/*
 * Implements the planning helpers: Maven names become keys, and keys collected from one library
 * list drop the matching entries of another. Libraries whose rules apply become classpath entries
 * and download jobs, and asset objects become hash-addressed jobs. Paths and names taken from
 * metadata are checked before they reach a file path. plan_library_files sends every artifact path
 * through join_metadata_path, so a single bad path fails the whole plan. The only side effect is
 * the warning logged for a library with no artifact.
 */
#include "launch/install_plan.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"

namespace launch {
namespace {

constexpr std::string_view kLogTarget = "app_lib::launch";

// Always returns at least one part: empty text gives one empty part, and adjacent separators give
// empty parts, e.g. "a::b" gives "a", "", "b". This is why maven_group_artifact can read parts[0]
// without a check.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Metadata text as it may appear in a message or log line: control
// characters are escaped so that a name cannot forge or break lines.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // A newline (0x0a) becomes the four characters "\x0a"; bytes from 0x80 up pass through
    // unchanged, so UTF-8 names stay readable.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "+" is in Fabric's loader versions ("0.7.2+build.175") and harmless in a
// file name on every system.
bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+';
}

// Windows opens a device instead of a file for these, whatever the extension.
bool is_windows_device_name(std::string_view name) {
  // The stem runs up to the first dot, or is the whole name when there is none, so "nul.txt",
  // "NUL" and "con.tar.gz" all match.
  std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  for (auto d : plain) {
    if (core::ascii_iequals(stem, d)) return true;
  }
  // Matches COM1 to COM9 and LPT1 to LPT9 in any case; "COM0" and "COM10" are ordinary names.
  if (stem.size() == 4 &&
      (core::ascii_iequals(stem.substr(0, 3), "COM") || core::ascii_iequals(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

// The caller never passes an empty part, so part.back() is safe. A "." is allowed only after the
// first component: "./a" is refused, while "a/./b" passes.
bool safe_component(std::string_view part, bool first) {
  if (part == ".") return !first;
  if (part == "..") return false;
  // Windows drops trailing dots and spaces, which would turn ".. " into "..".
  if (part.back() == '.' || part.back() == ' ') return false;
  for (unsigned char c : part) {
    // Refusing ':' also rules out drive prefixes such as "C:" in any component.
    if (c < 0x20 || c == 0x7f || c == ':') return false;
  }
  return !is_windows_device_name(part);
}

}  // namespace

// The version (the third part) is left out so that any version matches. For example,
// "net.fabricmc:fabric-loader:0.16.10" gives "net.fabricmc:fabric-loader",
// "org.lwjgl:lwjgl:3.3.1:natives-linux" gives "org.lwjgl:lwjgl:natives-linux", and a one-part name
// "x" gives "x:".
std::string maven_group_artifact(std::string_view name) {
  auto parts = split(name, ':');
  std::string key(parts[0]);
  key += ':';
  if (parts.size() > 1) key += parts[1];
  if (parts.size() >= 4) {
    key += ':';
    key += parts[3];
  }
  return key;
}

LibraryKeys collect_library_keys(const std::vector<Library>& libraries) {
  LibraryKeys keys;
  // Identical keys from several libraries collapse into one entry of the set.
  for (const Library& lib : libraries) keys.insert(maven_group_artifact(lib.name));
  return keys;
}

std::vector<Library> retain_unshadowed_libraries(const std::vector<Library>& base, const LibraryKeys& keys) {
  std::vector<Library> kept;
  for (const Library& lib : base) {
    // Compares keys built the same way as collect_library_keys, and keeps the base order.
    if (!keys.contains(maven_group_artifact(lib.name))) kept.push_back(lib);
  }
  return kept;
}

std::expected<LibraryPlan, std::string> plan_library_files(const std::vector<Library>& libraries,
                                                           const std::filesystem::path& libraries_folder,
                                                           const FeatureSet& features, const HostPlatform& host) {
  LibraryPlan plan;
  // Deduplication is by artifact path: a later library with the same path gets no classpath entry
  // or job, even if its URL differs.
  std::set<std::string, std::less<>> seen;
  for (const Library& lib : libraries) {
    // Rules are checked first, so a library excluded by its rules is dropped without a warning.
    if (!rules_allow(lib.rules, features, host)) continue;
    if (!lib.downloads || !lib.downloads->artifact) {
      core::log_warn(kLogTarget, "library {} has no downloadable artifact, skipping", printable(lib.name));
      continue;
    }
    const Artifact& artifact = *lib.downloads->artifact;
    if (!seen.insert(artifact.path).second) continue;
    auto dest = join_metadata_path(libraries_folder, artifact.path);
    // Any unsafe path discards the partly built plan and returns only the error.
    if (!dest) return std::unexpected(std::move(dest.error()));
    // The classpath entry is copied before dest is moved into the job; pushing both here keeps
    // classpath[i] matched with jobs[i].
    plan.classpath.push_back(*dest);
    // quick_check is false, so an existing library file is never accepted on its size alone.
    plan.jobs.push_back(DownloadJob{artifact.url, std::move(*dest), artifact.sha1, artifact.size, false});
  }
  return plan;
}

std::expected<std::filesystem::path, std::string> join_metadata_path(const std::filesystem::path& base,
                                                                     std::string_view relative) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("refusing unsafe path in Mojang metadata: {}", printable(relative)));
  };
  // Empty text and a leading separator are refused before any splitting happens.
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return refuse();
  // Invalid UTF-8 is refused before utf8_path converts the text.
  if (!core::utf8::is_valid(relative)) return refuse();
  bool first = true;
  std::size_t start = 0;
  // The "<=" bound visits the last part after the final separator. When the text ends with a
  // separator, start equals size and yields an empty part, which is skipped.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    // Empty parts from "a//b" or a trailing "/" are skipped and do not clear `first`.
    if (!part.empty()) {
      if (!safe_component(part, first)) return refuse();
      first = false;
    }
    start = end + 1;
  }
  // Joins the original text, not a normalised one, so separators stay as written.
  return base / core::utf8_path(relative);
}

std::vector<DownloadJob> asset_download_jobs(const std::map<std::string, AssetObject>& objects,
                                             const std::filesystem::path& assets_folder,
                                             std::string_view object_base_url) {
  std::vector<DownloadJob> jobs;
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, object] : objects) {
    const std::string& hash = object.hash;
    // Only the character set and a minimum length of two are checked, never a full hash length. A
    // hash that fails is skipped silently. Case is not normalised, so "AB" and "ab" are treated as
    // different hashes.
    if (hash.size() < 2 || !std::all_of(hash.begin(), hash.end(), is_hex_digit)) continue;
    // Two asset names that share a hash produce one job.
    if (!seen.insert(hash).second) continue;
    std::string prefix = hash.substr(0, 2);
    // For hash "a1f0…", the URL is "<base>/a1/a1f0…" and dest is "<assets>/objects/a1/a1f0…". The
    // hash doubles as the sha1, and quick_check is on.
    jobs.push_back(DownloadJob{fmt::format("{}/{}/{}", object_base_url, prefix, hash),
                               assets_folder / "objects" / prefix / hash, hash, object.size, true});
  }
  return jobs;
}

std::optional<std::string> maven_path(std::string_view coordinates) {
  auto parts = split(coordinates, ':');
  // Empty parts are refused by the next check: "a::1" splits into three parts but fails there.
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) return std::nullopt;
  std::string group(parts[0]);
  // Only the group's dots become slashes. For example, "org.ow2.asm:asm:9.6" gives
  // "org/ow2/asm/asm/9.6/asm-9.6.jar", and "a:b:1:natives" gives "a/b/1/b-1-natives.jar".
  std::replace(group.begin(), group.end(), '.', '/');
  std::string_view artifact = parts[1];
  std::string_view version = parts[2];
  std::string path = fmt::format("{}/{}/{}/{}-{}", group, artifact, version, artifact, version);
  if (parts.size() == 4) {
    path += '-';
    path += parts[3];
  }
  path += ".jar";
  return path;
}

std::expected<void, std::string> check_file_name_part(std::string_view what, std::string_view value) {
  // find_first_not_of('.') returning npos means the value is all dots, so "." and ".." are
  // refused. is_name_char excludes '/', '\', ':' and every non-ASCII byte. For example, "1.20.4"
  // passes, while "aux" and "con.1" are refused as device names.
  bool ok = !value.empty() && value.find_first_not_of('.') != std::string_view::npos &&
            std::all_of(value.begin(), value.end(), is_name_char) &&
            !is_windows_device_name(value);
  if (ok) return {};
  return std::unexpected(fmt::format("refusing unsafe {} '{}': only letters, digits, '.', '-' and '+' may name a file",
                                     what, printable(value)));
}

}  // namespace launch
