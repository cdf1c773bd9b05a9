/*
 * Decodes a Deflate64 stream, the Deflate format with a 64 KiB window, a length code 285 carrying
 * 16 extra bits and distance codes 30 and 31, pulling compressed bytes from a ByteSource through a
 * 64 KiB input buffer. read() runs a state machine over block headers, stored blocks and
 * Huffman-coded blocks, writing straight into the caller's buffer; a match longer than the space
 * left is finished by the next read(). Bits are taken least significant first from a 64-bit
 * buffer, eight bytes at a time while plenty of input is buffered. After each call the new output
 * goes into a 64 KiB ring window so later matches reach back across calls.
 */
#include "provision/deflate64.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace provision {
namespace {

// The mask form of the ring index needs a power-of-two size.
constexpr std::uint32_t kWindowSize = 65536;
constexpr std::uint32_t kWindowMask = kWindowSize - 1;
constexpr std::size_t kInputBuffer = std::size_t{64} << 10;

// Length symbols 257..285. Deflate64 gives 285 a base of 3 and 16 extra bits.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                           15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
// Symbol 285 with base 3 and 16 extra bits covers lengths 3 to 65538.
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance symbols 0..31; 30 and 31 exist only in Deflate64.
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block header sends the 3-bit lengths of the 19 code-length symbols.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Huffman codes are sent most significant bit first but the bit buffer is read from bit 0, so
// table indexes use the mirrored code: reverse_bits(0b110, 3) is 0b011.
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
  // left counts the codes still free at each length: three codes of length 1 give left = 2 - 3 =
  // -1 and are refused.
  for (int len = 1; len < 16; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  std::array<std::uint16_t, 16> offs{};
  // offs[len] is where the symbols of that length start in symbol[], which thereby ends up sorted
  // by length and then by symbol value.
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
      // len is at least 1, so a filled entry is never 0; a 0 in fast means the code is longer than
      // kFastBits or unused.
      auto entry = static_cast<std::uint16_t>((symbol[index] << 4) | len);
      // Every index whose low len bits equal the mirrored code gets the entry, whatever the bits
      // above them.
      for (std::uint32_t fill = r; fill < fast.size(); fill += 1u << len) fast[fill] = entry;
    }
    code <<= 1;
  }
  return true;
}

Deflate64Decoder::Deflate64Decoder(ByteSource& in)
    : in_(in), inbuf_(kInputBuffer), window_(kWindowSize) {}

// Keeps only the first message and stops decoding; read() returns that message from then on.
void Deflate64Decoder::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  state_ = State::Done;
}

// False at end of input or on a source error, which is recorded; once either happened the source
// is not read again. The input position is reset only when new bytes arrived.
bool Deflate64Decoder::fill_input() {
  if (in_eof_) return false;
  auto got = in_.read(inbuf_.data(), inbuf_.size());
  if (!got) {
    fail(got.error());
    in_eof_ = true;
    return false;
  }
  if (*got == 0) {
    in_eof_ = true;
    return false;
  }
  in_pos_ = 0;
  in_end_ = *got;
  return true;
}

void Deflate64Decoder::refill() {
  if constexpr (std::endian::native == std::endian::little) {
    if (in_end_ - in_pos_ >= 8 && bitcnt_ < 64) {
      // Eight bytes at once; only the whole bytes that fit are counted as
      // taken, and the bits above the count are cleared again.
      std::uint64_t v;
      std::memcpy(&v, inbuf_.data() + in_pos_, 8);
      bitbuf_ |= v << bitcnt_;
      // Worked numbers: with bitcnt_ = 10, (63 - 10) >> 3 = 6 bytes are taken and bitcnt_ becomes
      // 10 | 56 = 58, that is 10 + 48; bits of the later loaded bytes are cleared and those bytes
      // are read again next time.
      in_pos_ += static_cast<std::size_t>((63 - bitcnt_) >> 3);
      bitcnt_ |= 56;
      bitbuf_ &= ~std::uint64_t{0} >> (64 - bitcnt_);
      return;
    }
  }
  // Near the end of the input: byte by byte until more than 56 bits are held, fetching more input
  // as needed.
  while (bitcnt_ <= 56) {
    std::uint8_t byte = 0;
    if (in_pos_ == in_end_) fill_input();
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
  // Any refill leaves at least 56 bits, more than the 16 that the largest call asks for.
  if (bitcnt_ < n) refill();
  auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
  bitbuf_ >>= n;
  bitcnt_ -= n;
  // Padding zeros sit at the top of the buffer, so bitcnt_ falling below pad_bits_ means some of
  // them were taken as data.
  if (bitcnt_ < pad_bits_) fail("unexpected end of compressed data");
  return v;
}

int Deflate64Decoder::decode(const Huffman& h) {
  // 15 bits cover the longest code; bits are only looked at here and consumed once the code length
  // is known.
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
  // No length matched: the bits form a pattern that an incomplete code leaves unused.
  fail("invalid Huffman code in compressed data");
  return -1;
}

bool Deflate64Decoder::read_dynamic_tables() {
  // ndist may reach 32, and all 32 distance symbols can be used.
  int nlen = static_cast<int>(bits(5)) + 257;
  int ndist = static_cast<int>(bits(5)) + 1;
  int ncode = static_cast<int>(bits(4)) + 4;
  if (nlen > 286) {
    fail("invalid block header in compressed data");
    return false;
  }
  // Large enough for 286 literal/length and 32 distance lengths; code-length symbols that are not
  // sent stay 0.
  std::uint8_t lengths[288 + 32] = {};
  for (int i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
  Huffman lencode;
  if (!lencode.build(lengths, 19)) {
    fail("invalid code lengths in compressed data");
    return false;
  }
  int index = 0;
  // Both length lists are read as one sequence, so a repeat may run on from the literal lengths
  // into the distance lengths.
  while (index < nlen + ndist) {
    int sym = decode(lencode);
    if (sym < 0 || !error_.empty()) return false;
    if (sym < 16) {
      lengths[index++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    int repeat;
    // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to 138
    // zeros.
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
  // Symbol 256 ends the block, so a block without a code for it could never end.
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
    // Bits are loaded only in whole bytes, so bitcnt_ % 8 is what is left of the current partial
    // byte.
    case 0: {
      bits(bitcnt_ % 8);  // stored blocks start on a byte boundary
      std::uint32_t len = bits(16);
      std::uint32_t nlen = bits(16);
      if (!error_.empty()) return false;
      // NLEN must be the one's complement of LEN: LEN 5 needs NLEN 0xFFFA.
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
      // The fixed code: lengths 8, 9, 7 and 8 for symbols 0-143, 144-255, 256-279 and 280-287, and
      // 5 bits for all 32 distances; both sets fill their codes exactly, so build cannot refuse
      // them. Symbols 286 and 287 get codes but are refused as length codes when met.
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

void Deflate64Decoder::copy_match(std::uint8_t* out, std::size_t n, std::size_t& produced) {
  // What does not fit in the caller's buffer stays in copy_len_, and read() resumes the match
  // before anything else.
  std::size_t len = std::min<std::size_t>(copy_len_, n - produced);
  copy_len_ -= static_cast<std::uint32_t>(len);
  const std::size_t dist = copy_dist_;
  // The part of the source that lies before this call's output is in the window.
  while (len > 0 && dist > produced) {
    const std::size_t back = dist - produced;
    // back bytes before out[0] is that far behind the window's write position, since the window
    // ends with the previous call's last byte.
    const std::size_t start = (wpos_ - back) & kWindowMask;
    const std::size_t take = std::min({len, back, kWindowSize - start});
    std::memcpy(out + produced, window_.data() + start, take);
    produced += take;
    len -= take;
  }
  if (len == 0) return;
  std::uint8_t* dst = out + produced;
  const std::uint8_t* src = dst - dist;
  produced += len;
  // An overlapping copy repeats the last `dist` bytes: copy whole periods
  // from the pattern's start, each step twice as long as the one before.
  std::size_t span = dist;
  // With dist 2 and len 7 the steps copy 2, then 4, then 1 byte; each take is at most span, the
  // distance from src to dst, so memcpy never sees overlapping ranges.
  while (len > 0) {
    const std::size_t take = std::min(len, span);
    std::memcpy(dst, src, take);
    dst += take;
    len -= take;
    span += take;
  }
}

// Keeps the last 64 KiB of this call's output in the ring, in two pieces when it wraps, and adds
// the output to total_out_ for the distance check; read() calls it on every successful return.
void Deflate64Decoder::remember(const std::uint8_t* out, std::size_t produced) {
  const std::size_t take = std::min<std::size_t>(produced, kWindowSize);
  const std::uint8_t* src = out + produced - take;
  const std::size_t start = (wpos_ + produced - take) & kWindowMask;
  const std::size_t first = std::min<std::size_t>(take, kWindowSize - start);
  std::memcpy(window_.data() + start, src, first);
  std::memcpy(window_.data(), src + first, take - first);
  wpos_ = static_cast<std::uint32_t>((wpos_ + produced) & kWindowMask);
  total_out_ += produced;
}

void Deflate64Decoder::copy_stored(std::uint8_t* out, std::size_t n, std::size_t& produced) {
  while (stored_left_ > 0 && produced < n && error_.empty()) {
    if (bitcnt_ >= 8) {
      // Whole bytes still in the bit buffer come first.
      out[produced++] = static_cast<std::uint8_t>(bitbuf_);
      bitbuf_ >>= 8;
      bitcnt_ -= 8;
      --stored_left_;
      if (bitcnt_ < pad_bits_) fail("unexpected end of compressed data");
      continue;
    }
    if (in_pos_ == in_end_ && !fill_input()) {
      fail("unexpected end of compressed data");
      break;
    }
    const std::size_t take = std::min({static_cast<std::size_t>(stored_left_), n - produced, in_end_ - in_pos_});
    std::memcpy(out + produced, inbuf_.data() + in_pos_, take);
    in_pos_ += take;
    produced += take;
    stored_left_ -= static_cast<std::uint32_t>(take);
  }
}

// Returns false when decoding must stop (end of block or an error) and true when the output is
// full or fewer than 16 input bytes remain, leaving decode_codes to go on the careful way.
bool Deflate64Decoder::decode_codes_fast(std::uint8_t* out, std::size_t n, std::size_t& produced_out) {
  constexpr std::uint64_t kFastMask = (1u << Huffman::kFastBits) - 1;
  const auto* lit_fast = lit_.fast.data();
  const auto* dist_fast = dist_.fast.data();
  const std::uint8_t* in = inbuf_.data();
  // Locals, so that writing output bytes does not make the compiler reload them.
  std::uint64_t bb = bitbuf_;
  int bc = bitcnt_;
  std::size_t pos = in_pos_;
  std::size_t end = in_end_;
  std::size_t produced = produced_out;
  // save and load move the locals to and from the members around decode(), which works on the
  // members and may refill the input buffer.
  auto save = [&] {
    bitbuf_ = bb;
    bitcnt_ = bc;
    in_pos_ = pos;
    produced_out = produced;
  };
  auto load = [&] {
    bb = bitbuf_;
    bc = bitcnt_;
    pos = in_pos_;
    end = in_end_;
  };
  auto refill_fast = [&] {
    std::uint64_t v;
    std::memcpy(&v, in + pos, 8);
    bb |= v << bc;
    pos += static_cast<std::size_t>((63 - bc) >> 3);
    bc |= 56;
    bb &= ~std::uint64_t{0} >> (64 - bc);
  };
  // Two refills take at most 14 bytes, so a symbol never runs out of input here.
  while (produced < n && end - pos >= 16) {
    // After a refill at least 56 bits are there, otherwise 32: enough for a 15-bit length code and
    // its 16 extra bits.
    if (bc < 32) refill_fast();
    int sym;
    if (std::uint16_t e = lit_fast[bb & kFastMask]; e != 0) {
      bb >>= (e & 15);
      bc -= (e & 15);
      sym = e >> 4;
    } else {
      save();
      sym = decode(lit_);
      load();
      if (!error_.empty()) return false;
    }
    if (sym < 256) {
      out[produced++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    if (sym == 256) {
      save();
      state_ = State::Header;
      return false;
    }
    const int li = sym - 257;
    if (li >= 29) {
      save();
      fail("invalid length code in compressed data");
      return false;
    }
    const int lextra = kLengthExtra[li];
    const std::uint32_t len = kLengthBase[li] + static_cast<std::uint32_t>(bb & ((1u << lextra) - 1));
    bb >>= lextra;
    bc -= lextra;
    // 29 bits cover a 15-bit distance code and its 14 extra bits.
    if (bc < 29) refill_fast();
    int dsym;
    if (std::uint16_t e = dist_fast[bb & kFastMask]; e != 0) {
      bb >>= (e & 15);
      bc -= (e & 15);
      dsym = e >> 4;
    } else {
      save();
      dsym = decode(dist_);
      load();
      if (!error_.empty()) return false;
    }
    const int dextra = kDistExtra[dsym];
    const std::uint32_t dist = kDistBase[dsym] + static_cast<std::uint32_t>(bb & ((1u << dextra) - 1));
    bb >>= dextra;
    bc -= dextra;
    // A match may not reach before the stream's first byte: total_out_ counts earlier calls and
    // produced this one.
    if (dist > total_out_ + produced) {
      save();
      fail("invalid distance too far back in compressed data");
      return false;
    }
    copy_len_ = len;
    copy_dist_ = dist;
    copy_match(out, n, produced);
  }
  save();
  return true;
}

void Deflate64Decoder::decode_codes(std::uint8_t* out, std::size_t n, std::size_t& produced) {
  constexpr std::uint64_t kFastMask = (1u << Huffman::kFastBits) - 1;
  const auto* lit_fast = lit_.fast.data();
  const auto* dist_fast = dist_.fast.data();
  if (!decode_codes_fast(out, n, produced)) return;
  // Near the end of the buffered input: the careful way, which reads more.
  while (produced < n) {
    if (bitcnt_ < 32) refill();  // a length code with its 16 extra bits
    int sym;
    if (std::uint16_t e = lit_fast[bitbuf_ & kFastMask]; e != 0) {
      bitbuf_ >>= (e & 15);
      bitcnt_ -= (e & 15);
      sym = e >> 4;
    } else {
      sym = decode(lit_);
    }
    // A fast-table hit does not go through bits(), so the truncation check is made here.
    if (bitcnt_ < pad_bits_) fail("unexpected end of compressed data");
    if (!error_.empty()) return;
    if (sym < 256) {
      out[produced++] = static_cast<std::uint8_t>(sym);
      // Back to the fast loop as soon as 16 bytes are buffered again.
      if (in_end_ - in_pos_ >= 16 && !decode_codes_fast(out, n, produced)) return;
      continue;
    }
    if (sym == 256) {
      state_ = State::Header;
      return;
    }
    const int li = sym - 257;
    if (li >= 29) {
      fail("invalid length code in compressed data");
      return;
    }
    const int lextra = kLengthExtra[li];
    const std::uint32_t len = kLengthBase[li] + static_cast<std::uint32_t>(bitbuf_ & ((1u << lextra) - 1));
    bitbuf_ >>= lextra;
    bitcnt_ -= lextra;
    if (bitcnt_ < 29) refill();  // a distance code with its 14 extra bits
    int dsym;
    if (std::uint16_t e = dist_fast[bitbuf_ & kFastMask]; e != 0) {
      bitbuf_ >>= (e & 15);
      bitcnt_ -= (e & 15);
      dsym = e >> 4;
    } else {
      dsym = decode(dist_);
    }
    if (!error_.empty()) return;
    const int dextra = kDistExtra[dsym];
    const std::uint32_t dist = kDistBase[dsym] + static_cast<std::uint32_t>(bitbuf_ & ((1u << dextra) - 1));
    bitbuf_ >>= dextra;
    bitcnt_ -= dextra;
    if (bitcnt_ < pad_bits_) {
      fail("unexpected end of compressed data");
      return;
    }
    if (dist > total_out_ + produced) {
      fail("invalid distance too far back in compressed data");
      return;
    }
    copy_len_ = len;
    copy_dist_ = dist;
    copy_match(out, n, produced);
    if (in_end_ - in_pos_ >= 16 && !decode_codes_fast(out, n, produced)) return;
  }
}

std::expected<std::size_t, std::string> Deflate64Decoder::read(std::uint8_t* out, std::size_t n) {
  std::size_t produced = 0;
  while (produced < n && error_.empty()) {
    // A match left over from the previous call or cut short by the buffer limit is finished first.
    if (copy_len_ > 0) {
      copy_match(out, n, produced);
      continue;
    }
    switch (state_) {
      case State::Done:
        // Output already produced in this call is returned first, so 0 comes back only on a later
        // call, which is how callers see the end of data.
        remember(out, produced);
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
          copy_stored(out, n, produced);
        }
        break;
      case State::Codes:
        decode_codes(out, n, produced);
        break;
    }
  }
  // Because error_ is kept, every later call comes here without decoding and gives the same
  // message.
  if (!error_.empty()) return std::unexpected(error_);
  remember(out, produced);
  return produced;
}

}  // namespace provision
