// A small PNG writer for the local world's skins: one colour, RGBA, the image
// data in stored (uncompressed) deflate blocks.
#pragma once

#include <cstdint>
#include <string>

namespace fakeworld {

std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t rgba = 0x3b82f6ff);

}  // namespace fakeworld
