// Decoder for Deflate64 ("enhanced deflate", ZIP method 9): deflate with a
// 64 KiB window, length code 285 carrying 16 extra bits (lengths up to 65538)
// and distance codes 30 and 31 (distances up to 65536). zlib does not read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "provision/archive_io.hpp"

namespace provision {

class Deflate64Decoder {
 public:
  explicit Deflate64Decoder(ByteSource& in);

  // Produces up to n bytes; 0 once the final block has ended.
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n);

  // A canonical Huffman code: a direct table for short codes and a
  // per-length walk for the rest.
  struct Huffman {
    static constexpr int kFastBits = 10;
    std::array<std::uint16_t, 1u << kFastBits> fast{};  // (symbol << 4) | length, 0 = slow path
    std::array<std::uint16_t, 16> count{};
    std::array<std::uint16_t, 288> symbol{};
    bool build(const std::uint8_t* lengths, int n);
  };

 private:
  enum class State { Header, Stored, Codes, Done };

  bool fill_input();
  void refill();
  std::uint32_t bits(int n);
  int decode(const Huffman& h);
  bool read_header();
  bool read_dynamic_tables();
  void fail(std::string message);
  // The pieces of read(): each writes into out from `produced` up to n.
  void decode_codes(std::uint8_t* out, std::size_t n, std::size_t& produced);
  // While plenty of input is buffered; false once the block or the stream ended.
  bool decode_codes_fast(std::uint8_t* out, std::size_t n, std::size_t& produced);
  void copy_stored(std::uint8_t* out, std::size_t n, std::size_t& produced);
  void copy_match(std::uint8_t* out, std::size_t n, std::size_t& produced);
  // Keeps the last 64 KiB of what a read handed out, for later copies.
  void remember(const std::uint8_t* out, std::size_t produced);

  ByteSource& in_;
  std::vector<std::uint8_t> inbuf_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  bool in_eof_ = false;
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  int pad_bits_ = 0;  // zero bits appended past the end of input

  State state_ = State::Header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_len_ = 0;
  std::uint32_t copy_dist_ = 0;
  Huffman lit_;
  Huffman dist_;

  std::vector<std::uint8_t> window_;
  std::uint32_t wpos_ = 0;
  std::uint64_t total_out_ = 0;
  std::string error_;
};

}  // namespace provision
