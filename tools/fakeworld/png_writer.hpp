// A small PNG writer for the local world's skins: RGBA, the image data in
// stored (uncompressed) deflate blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fakeworld {

// One colour all over.
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t rgba = 0x3b82f6ff);
// `pixels`: width × height × 4 bytes, rows from the top.
std::string make_png_pixels(std::uint32_t width, std::uint32_t height, std::string_view pixels);

}  // namespace fakeworld
