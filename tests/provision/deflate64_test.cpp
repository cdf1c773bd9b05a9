/*
 * Tests Deflate64Decoder by feeding it streams through a ByteSource that gives short reads and
 * draining it through buffers of a chosen size. One test decodes a fixture stream under several
 * pairs of input and output chunk sizes and compares the result with the fixture's expected
 * output. The other runs tiny streams that must either decode to a given text or fail with an
 * exact error message. inflate64 ties the source, the decoder and the output loop together and
 * returns either the whole output or the decoder's first error.
 */
#include "provision/deflate64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "provision/archive_test_support.hpp"

namespace {

using provision::ByteSource;
using provision::Deflate64Decoder;

// Hands out its bytes in chunks of at most `step`, like a short read would.
class MemorySource final : public ByteSource {
 public:
  // step caps every read, so a step of 1 hands over one byte per call.
  MemorySource(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* buf, std::size_t n) override {
    // The minimum of request, step and what remains makes reads return 0 once all bytes are handed
    // out.
    std::size_t take = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Calls read until it returns 0 bytes, appending each chunk. out_step sets the output buffer size,
// so small values spread one copy over several reads.
std::expected<std::string, std::string> inflate64(std::string stream, std::size_t in_step, std::size_t out_step) {
  MemorySource src(std::move(stream), in_step);
  Deflate64Decoder d(src);
  std::string out;
  std::vector<std::uint8_t> buf(out_step);
  for (;;) {
    auto got = d.read(buf.data(), buf.size());
    // The first error ends the run, and output decoded before it is dropped.
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
}

std::string bytes(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The hand-made stream uses length code 285 up to 65538, distance codes 30
// and 31 and a copy from the far end of the window; 7-Zip agreed with it when
// the fixture was made. Odd chunk sizes split copies and blocks anywhere.
TEST(Deflate64, LongLengthsAndFarDistancesInAnyChunkSize) {
#ifdef _WIN32
  GTEST_SKIP() << "the fixtures are made by a python3 script, which the Windows test run does not have";
#else
  // fixtures() may run the python3 fixture script on first use.
  const auto dir = archive_test::fixtures();
  std::string stream = archive_test::read_file(dir / "deflate64_handmade.raw");
  std::string expected = archive_test::read_file(dir / "deflate64_handmade.bin");
  // A missing file reads as empty, so stop here rather than report a decoder error.
  ASSERT_FALSE(stream.empty());
  struct Chunks {
    std::size_t in, out;
  };
  // {1, 1} moves one byte per call in each direction. The larger pairs let blocks and copies
  // finish within fewer calls.
  for (Chunks p : {Chunks{1, 1}, Chunks{3, 7}, Chunks{8192, 8192}, Chunks{1 << 20, 1 << 20}}) {
    SCOPED_TRACE(::testing::Message() << "in " << p.in << " out " << p.out);
    auto got = inflate64(stream, p.in, p.out);
    ASSERT_TRUE(got) << got.error();
    // EXPECT_TRUE on == prints only the two sizes on a mismatch instead of both outputs.
    EXPECT_TRUE(*got == expected) << "output differs (" << got->size() << " vs " << expected.size() << " bytes)";
  }
#endif
}

TEST(Deflate64, SmallStreams) {
  struct Case {
    const char* what;
    std::string stream;
    std::string output;  // empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"stored block", bytes({0x01, 0x05, 0x00, 0xFA, 0xFF}) + "hello", "hello", ""},
      {"length code 285 with 16 extra bits", bytes({0x4b, 0x1c, 0x2d, 0x1f, 0x00, 0x00}), std::string(1001, 'a'),
       ""},
      {"block type 3", bytes({0x07}), "", "invalid block type in compressed data"},
      {"stored length check", bytes({0x01, 0x05, 0x00, 0x00, 0x00}), "",
       "invalid stored block length in compressed data"},
      {"distance before the start", bytes({0x03, 0x02, 0x00}), "", "invalid distance too far back in compressed data"},
      {"length symbol 286", bytes({0x4b, 0x1c, 0x03}), "", "invalid length code in compressed data"},
      {"stream ends before the final block does", bytes({0x4b, 0x04}), "", "unexpected end of compressed data"},
      {"empty input", "", "", "unexpected end of compressed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fixed chunks of 2 bytes in and 5 out split even these few-byte streams across reads.
    auto got = inflate64(c.stream, 2, 5);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.output);
    } else {
      // ASSERT returns from the test, so cases after a failing one do not run.
      ASSERT_FALSE(got);
      // Error messages must match word for word.
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
