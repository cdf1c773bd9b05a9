#include "account/skin_export.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "account/skins.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/path_text.hpp"

namespace account {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// One XDG_DOWNLOAD_DIR="..." line read the way xdg-user-dirs writes it: the
// value is "$HOME/..." or an absolute path, with backslash escapes.
std::optional<fs::path> parse_download_line(std::string_view line, const fs::path& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  bool under_home = false;
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    if (line.starts_with('/')) {
      line.remove_prefix(1);
    } else if (!line.starts_with('"')) {
      return std::nullopt;
    }
    under_home = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }

  std::string value;
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  while (value.size() > 1 && value.ends_with('/')) value.pop_back();
  if (!under_home) return core::utf8_path(value);
  return value.empty() ? home : home / core::utf8_path(value);
}

}  // namespace

UserDirsEnv user_dirs_env_from_process() { return UserDirsEnv{absolute_env("HOME"), absolute_env("XDG_CONFIG_HOME")}; }

std::expected<fs::path, std::string> downloads_dir(const UserDirsEnv& env) {
  if (!env.home) return std::unexpected(std::string("cannot find the Downloads folder: HOME is not set"));
  fs::path config = env.config_home ? *env.config_home : *env.home / ".config";
  std::optional<fs::path> found;
  // A missing or unreadable file leaves the default.
  if (auto text = core::read_file(config / "user-dirs.dirs")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (auto dir = parse_download_line(line, *env.home)) found = std::move(dir);  // the last one counts
    }
  }
  return found ? *found : *env.home / "Downloads";
}

std::expected<std::string, std::string> export_skin_png_to(const fs::path& folder, std::string_view image_base64) {
  auto bytes = core::base64::decode(image_base64);
  if (!bytes) return std::unexpected(fmt::format("invalid image data: {}", bytes.error()));
  if (bytes->size() > kMaxSkinBytes) return std::unexpected(std::string("skin file too large"));
  if (auto png = check_skin_png(*bytes); !png) return std::unexpected(std::move(png.error()));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // O_EXCL makes picking the name and creating the file one step: a file
  // that appears meanwhile (another export, a download) is never replaced,
  // and a link left under the name is never followed.
  constexpr int kMaxNumber = 100'000;
  for (int n = 1; n <= kMaxNumber; ++n) {
    fs::path file = folder / (n == 1 ? std::string("quarvelin-skin.png") : fmt::format("quarvelin-skin-{}.png", n));
    auto written = core::create_new_file(file, *bytes);
    if (!written && written.error().code == std::errc::file_exists) continue;
    if (!written) return std::unexpected(written.error().code.message());
    return core::path_utf8(file);
  }
  return std::unexpected(fmt::format("no free name for the skin file in {}", core::path_utf8(folder)));
}

std::expected<std::string, std::string> export_skin_png(std::string_view image_base64) {
  auto folder = downloads_dir(user_dirs_env_from_process());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return export_skin_png_to(*folder, image_base64);
}

}  // namespace account
