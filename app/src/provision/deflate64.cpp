#include "provision/deflate64.hpp"

#include <algorithm>

namespace provision {
namespace {

constexpr std::uint32_t kWindowSize = 65536;
constexpr std::uint32_t kWindowMask = kWindowSize - 1;
constexpr std::size_t kInputBuffer = 8192;

// Length symbols 257..285. Deflate64 gives 285 a base of 3 and 16 extra bits.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                           15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance symbols 0..31; 30 and 31 exist only in Deflate64.
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

std::uint32_t reverse_bits(std::uint32_t code, int len) {
  std::uint32_t r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

}  // namespace

bool Deflate64Decoder::Huffman::build(const std::uint8_t* lengths, int n) {
  count.fill(0);
  fast.fill(0);
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  // Refuse over-subscribed codes; incomplete ones are legal (a lone distance
  // code) and fail only if an unused code turns up in the data.
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  std::array<std::uint16_t, 16> offs{};
  for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + count[len];
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }
  // Canonical codes in order of (length, symbol), mirrored into the fast table.
  std::uint32_t code = 0;
  int index = 0;
  for (int len = 1; len <= kFastBits; ++len) {
    for (int i = 0; i < count[len]; ++i, ++index, ++code) {
      std::uint32_t r = reverse_bits(code, len);
      auto entry = static_cast<std::uint16_t>((symbol[index] << 4) | len);
      for (std::uint32_t fill = r; fill < fast.size(); fill += 1u << len) fast[fill] = entry;
    }
    code <<= 1;
  }
  return true;
}

Deflate64Decoder::Deflate64Decoder(ByteSource& in)
    : in_(in), inbuf_(kInputBuffer), window_(kWindowSize) {}

void Deflate64Decoder::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  state_ = State::Done;
}

void Deflate64Decoder::refill() {
  while (bitcnt_ <= 56) {
    std::uint8_t byte = 0;
    if (in_pos_ == in_end_ && !in_eof_) {
      auto got = in_.read(inbuf_.data(), inbuf_.size());
      if (!got) {
        fail(got.error());
        in_eof_ = true;
      } else if (*got == 0) {
        in_eof_ = true;
      } else {
        in_pos_ = 0;
        in_end_ = *got;
      }
    }
    if (in_pos_ < in_end_) {
      byte = inbuf_[in_pos_++];
    } else {
      pad_bits_ += 8;  // feed zeros; consuming them is reported as truncation
    }
    bitbuf_ |= static_cast<std::uint64_t>(byte) << bitcnt_;
    bitcnt_ += 8;
  }
}

std::uint32_t Deflate64Decoder::bits(int n) {
  if (n == 0) return 0;
  if (bitcnt_ < n) refill();
  auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
  bitbuf_ >>= n;
  bitcnt_ -= n;
  if (bitcnt_ < pad_bits_) fail("unexpected end of compressed data");
  return v;
}

int Deflate64Decoder::decode(const Huffman& h) {
  if (bitcnt_ < 15) refill();
  std::uint16_t e = h.fast[bitbuf_ & ((1u << Huffman::kFastBits) - 1)];
  if (e != 0) {
    bits(e & 15);
    return e >> 4;
  }
  // Longer code: walk the lengths one bit at a time.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    code |= static_cast<int>((bitbuf_ >> (len - 1)) & 1);
    int count = h.count[len];
    if (code - first < count) {
      bits(len);
      return h.symbol[index + (code - first)];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  fail("invalid Huffman code in compressed data");
  return -1;
}

bool Deflate64Decoder::read_dynamic_tables() {
  int nlen = static_cast<int>(bits(5)) + 257;
  int ndist = static_cast<int>(bits(5)) + 1;
  int ncode = static_cast<int>(bits(4)) + 4;
  if (nlen > 286) {
    fail("invalid block header in compressed data");
    return false;
  }
  std::uint8_t lengths[288 + 32] = {};
  for (int i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
  Huffman lencode;
  if (!lencode.build(lengths, 19)) {
    fail("invalid code lengths in compressed data");
    return false;
  }
  int index = 0;
  while (index < nlen + ndist) {
    int sym = decode(lencode);
    if (sym < 0 || !error_.empty()) return false;
    if (sym < 16) {
      lengths[index++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    int repeat;
    if (sym == 16) {
      if (index == 0) {
        fail("invalid repeat in compressed data");
        return false;
      }
      value = lengths[index - 1];
      repeat = 3 + static_cast<int>(bits(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(bits(3));
    } else {
      repeat = 11 + static_cast<int>(bits(7));
    }
    if (index + repeat > nlen + ndist) {
      fail("invalid repeat in compressed data");
      return false;
    }
    while (repeat-- > 0) lengths[index++] = value;
  }
  if (lengths[256] == 0) {
    fail("missing end-of-block code in compressed data");
    return false;
  }
  std::uint8_t dist_lengths[32] = {};
  std::copy_n(lengths + nlen, ndist, dist_lengths);
  if (!lit_.build(lengths, nlen) || !dist_.build(dist_lengths, 32)) {
    fail("invalid code lengths in compressed data");
    return false;
  }
  return error_.empty();
}

bool Deflate64Decoder::read_header() {
  last_block_ = bits(1) != 0;
  std::uint32_t type = bits(2);
  if (!error_.empty()) return false;
  switch (type) {
    case 0: {
      bits(bitcnt_ % 8);  // stored blocks start on a byte boundary
      std::uint32_t len = bits(16);
      std::uint32_t nlen = bits(16);
      if (!error_.empty()) return false;
      if ((len ^ 0xFFFF) != nlen) {
        fail("invalid stored block length in compressed data");
        return false;
      }
      stored_left_ = len;
      state_ = State::Stored;
      return true;
    }
    case 1: {
      std::uint8_t lengths[288];
      std::fill_n(lengths, 144, 8);
      std::fill_n(lengths + 144, 112, 9);
      std::fill_n(lengths + 256, 24, 7);
      std::fill_n(lengths + 280, 8, 8);
      std::uint8_t dist_lengths[32];
      std::fill_n(dist_lengths, 32, 5);
      lit_.build(lengths, 288);
      dist_.build(dist_lengths, 32);
      state_ = State::Codes;
      return true;
    }
    case 2:
      if (!read_dynamic_tables()) return false;
      state_ = State::Codes;
      return true;
    default:
      fail("invalid block type in compressed data");
      return false;
  }
}

std::expected<std::size_t, std::string> Deflate64Decoder::read(std::uint8_t* out, std::size_t n) {
  std::size_t produced = 0;
  auto emit = [&](std::uint8_t b) {
    window_[wpos_] = b;
    wpos_ = (wpos_ + 1) & kWindowMask;
    ++total_out_;
    out[produced++] = b;
  };
  while (produced < n && error_.empty()) {
    if (copy_len_ > 0) {
      auto take = static_cast<std::uint32_t>(std::min<std::size_t>(copy_len_, n - produced));
      copy_len_ -= take;
      while (take-- > 0) emit(window_[(wpos_ - copy_dist_) & kWindowMask]);
      continue;
    }
    switch (state_) {
      case State::Done:
        return produced;
      case State::Header:
        if (last_block_) {
          state_ = State::Done;
        } else {
          read_header();
        }
        break;
      case State::Stored:
        if (stored_left_ == 0) {
          state_ = State::Header;
        } else {
          auto b = static_cast<std::uint8_t>(bits(8));
          if (error_.empty()) emit(b);
          --stored_left_;
        }
        break;
      case State::Codes: {
        int sym = decode(lit_);
        if (!error_.empty()) break;
        if (sym < 256) {
          emit(static_cast<std::uint8_t>(sym));
        } else if (sym == 256) {
          state_ = State::Header;
        } else {
          int li = sym - 257;
          if (li >= 29) {
            fail("invalid length code in compressed data");
            break;
          }
          std::uint32_t len = kLengthBase[li] + bits(kLengthExtra[li]);
          int dsym = decode(dist_);
          if (!error_.empty()) break;
          std::uint32_t dist = kDistBase[dsym] + bits(kDistExtra[dsym]);
          if (!error_.empty()) break;
          if (dist > total_out_) {
            fail("invalid distance too far back in compressed data");
            break;
          }
          copy_len_ = len;
          copy_dist_ = dist;
        }
        break;
      }
    }
  }
  if (!error_.empty()) return std::unexpected(error_);
  return produced;
}

}  // namespace provision
