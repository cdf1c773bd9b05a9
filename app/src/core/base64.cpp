/*
 * Encodes and decodes base64 in the standard and URL-safe alphabets, each decoder using a
 * 256-entry table built at compile time from its alphabet. Encoding writes whole three-byte
 * groups, then two or three symbols for a short tail, padded only in the standard form. Decoding
 * checks the symbols of the whole groups first, then the last group's symbols, padding, length and
 * leftover bits.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace core::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  // Every byte outside the alphabet maps to kInvalid, '=' included, so padding is never read as a
  // symbol.
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode_with(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i])); };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indices from the top: 'M','a','n' (77, 97, 110)
    // give 19, 22, 5, 46, which is "TWFu".
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = byte(i) << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    if (pad) out.append(2, kPad);
  } else if (rest == 2) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += kPad;
  }
  return out;
}

std::string invalid_symbol(std::size_t offset, char c) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<std::uint8_t>(c)),
                     offset);
}

// The checks run in a fixed order so that one input always gives the same
// error: a stray last byte of a length that can never decode, then every
// symbol before the last group, then the last group with its padding, its
// length and its unused bits.
std::expected<std::string, std::string> decode_with(std::string_view in, const Table& table,
                                                    bool require_padding) {
  auto value = [&](char c) { return table[static_cast<std::uint8_t>(c)]; };
  std::size_t rem = in.size() % 4;
  // A length of 1 mod 4 can never decode; a last byte that is neither '=' nor a symbol is reported
  // here, before any earlier symbol is checked.
  if (rem == 1 && in.back() != kPad && value(in.back()) == kInvalid)
    return std::unexpected(invalid_symbol(in.size() - 1, in.back()));

  // Every group but the last (which may be short or padded) must be whole.
  std::size_t body = in.size() - rem;
  // A length that is a multiple of four keeps its last four symbols for the last-group pass, which
  // handles padding: 8 symbols give a body of 4.
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = value(in[i + k]);
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
      n = n << 6 | v;
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  std::array<std::uint8_t, 4> symbols{};
  std::size_t count = 0, pads = 0, first_pad = 0;
  char last = 0;
  for (std::size_t i = body; i < in.size(); ++i) {
    char c = in[i];
    if (c == kPad) {
      // Padding may only follow two or three symbols of the group.
      if (i - body < 2) return std::unexpected(invalid_symbol(i, c));
      // Remembers where the padding began, so a symbol after it is reported at the first '='.
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
    std::uint8_t v = value(c);
    if (v == kInvalid) return std::unexpected(invalid_symbol(i, c));
    symbols[count++] = v;
    last = c;
  }
  // Fewer than two symbols carry less than one byte; empty input skips this check and decodes to
  // an empty string.
  if (!in.empty() && count < 2)
    return std::unexpected(fmt::format("Invalid input length: {}", body + count));
  // Standard decoding wants the last group filled to four with '=', URL decoding refuses any '=':
  // "QQ" fails the first, "QQ==" the second.
  if (require_padding ? (count + pads) % 4 != 0 : pads > 0)
    return std::unexpected(std::string("Invalid padding"));

  std::uint32_t n = std::uint32_t(symbols[0]) << 18 | std::uint32_t(symbols[1]) << 12 |
                    std::uint32_t(symbols[2]) << 6 | symbols[3];
  // Two, three or four symbols hold 12, 18 or 24 bits, that is 1, 2 or 3 whole bytes.
  std::size_t out_bytes = count * 6 / 8;
  // The bits below the decoded bytes must be zero: with count 2 the mask is 0xFFFF, so "QR==" is
  // refused while "QQ==" gives "A".
  std::uint32_t unused = n & (0xFFFFFFu >> (out_bytes * 8));
  if (count > 0 && unused != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned>(static_cast<std::uint8_t>(last)),
                                       body + count - 1));
  for (std::size_t k = 0; k < out_bytes; ++k) out += static_cast<char>((n >> (16 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::expected<std::string, std::string> decode(std::string_view text) {
  return decode_with(text, kStandardTable, true);
}

std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

std::expected<std::string, std::string> decode_url(std::string_view text) {
  return decode_with(text, kUrlTable, false);
}

}  // namespace core::base64
