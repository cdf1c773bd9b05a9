#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/shell.hpp"

namespace platform::gtk {

// Reads a PNG (or any format gdk-pixbuf knows) into RGBA pixels, scaled to
// `size` × `size` when `size` > 0. Needs no display.
std::expected<RgbaImage, std::string> load_rgba_image(const std::filesystem::path& path, int size = 0);

}  // namespace platform::gtk
