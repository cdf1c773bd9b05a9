/*
 * Builds PNG files in memory without a compression library. make_png fills a buffer with one RGBA
 * colour and passes it to make_png_pixels. That function puts a filter byte before each row and
 * wraps the rows in a zlib stream of stored deflate blocks with an Adler-32 trailer. It then
 * writes the signature and the IHDR, IDAT and IEND chunks, each framed with its length and CRC-32.
 */
#include "fakeworld/png_writer.hpp"

#include <algorithm>
#include <string_view>

namespace fakeworld {

namespace {

// Bitwise CRC-32 with the reflected polynomial that PNG chunks use; 0u - (crc & 1u) is all ones
// when the low bit is set and zero otherwise, so the XOR needs no branch.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes big-endian, the byte order of every PNG length, size and CRC field.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
  std::string pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) put_u32(pixels, rgba);
  return make_png_pixels(width, height, pixels);
}

std::string make_png_pixels(std::uint32_t width, std::uint32_t height, std::string_view pixels) {
  // Image data: each row a filter byte (0) and the pixels, kept in stored
  // (uncompressed) deflate blocks inside the zlib stream.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + row));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.append(pixels.substr(y * row, row));
  }
  std::string zlib = "\x78\x01";
  // A stored block holds at most 65,535 bytes because its length field has 16 bits; the at == 0
  // test still writes one empty final block when there are no rows. Example: width 2, height 1
  // gives 9 raw bytes, so one block with flag byte 1, length 9 and complement 0xFFF6.
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    std::size_t n = std::min<std::size_t>(65'535, raw.size() - at);
    bool last = at + n >= raw.size();
    zlib.push_back(last ? 1 : 0);
    zlib.push_back(static_cast<char>(n & 0xFF));
    zlib.push_back(static_cast<char>(n >> 8));
    zlib.push_back(static_cast<char>(~n & 0xFF));
    zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
    zlib.append(raw, at, n);
    at += n;
    if (last) break;
  }
  // Adler-32 over the uncompressed bytes, the checksum that ends a zlib stream.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65'521;
    b = (b + a) % 65'521;
  }
  put_u32(zlib, (b << 16) | a);

  // The CRC covers the chunk type and data but not the length field.
  auto chunk = [](std::string& out, std::string_view type, std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string typed(type);
    typed.append(data);
    out += typed;
    put_u32(out, crc32(typed));
  };
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace fakeworld
