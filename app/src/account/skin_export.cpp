/*
 * Turns base64 picture text into a PNG file in a folder. The text is decoded and put through the
 * same size and header test as an upload, the folder is created, and the file is written under the
 * first free numbered name. export_skin_png finds the folder from the process's user directories
 * and hands over to export_skin_png_to. Failures come back as plain text; success is the written
 * file's path as UTF-8.
 */
#include "account/skin_export.hpp"

#include <fmt/format.h>

#include <system_error>

#include "account/skins.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/path_text.hpp"

namespace account {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> downloads_dir(const platform::UserDirsEnv& env) {
  auto dirs = platform::read_user_dirs(env);
  if (!dirs) return std::unexpected("cannot find the Downloads folder: " + dirs.error());
  return dirs->of(platform::UserDir::Download);
}

std::expected<std::string, std::string> export_skin_png_to(const fs::path& folder, std::string_view image_base64) {
  auto bytes = core::base64::decode(image_base64);
  if (!bytes) return std::unexpected(fmt::format("invalid image data: {}", bytes.error()));
  // The limit applies to the decoded bytes, not the base64 text. It is kMaxSkinBytes (65,536), the
  // same as an upload, so any file written here could also be uploaded.
  if (bytes->size() > kMaxSkinBytes) return std::unexpected(std::string("skin file too large"));
  if (auto png = check_skin_png(*bytes); !png) return std::unexpected(std::move(png.error()));

  std::error_code ec;
  // The error_code form reports failure instead of throwing. A folder that already exists is not
  // an error.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // O_EXCL makes picking the name and creating the file one step: a file
  // that appears meanwhile (another export, a download) is never replaced,
  // and a link left under the name is never followed.
  constexpr int kMaxNumber = 100'000;
  for (int n = 1; n <= kMaxNumber; ++n) {
    fs::path file = folder / (n == 1 ? std::string("quarvelin-skin.png") : fmt::format("quarvelin-skin-{}.png", n));
    auto written = core::create_new_file(file, *bytes);
    // Only a taken name moves on to the next number; any other write failure ends the export.
    // Example: with quarvelin-skin.png and quarvelin-skin-2.png present, n = 3 writes
    // quarvelin-skin-3.png.
    if (!written && written.error().code == std::errc::file_exists) continue;
    if (!written) return std::unexpected(written.error().code.message());
    return core::path_utf8(file);
  }
  // Reached only when all 100,000 names already exist.
  return std::unexpected(fmt::format("no free name for the skin file in {}", core::path_utf8(folder)));
}

std::expected<std::string, std::string> export_skin_png(std::string_view image_base64) {
  auto folder = downloads_dir(platform::user_dirs_env_from_process());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return export_skin_png_to(*folder, image_base64);
}

}  // namespace account
