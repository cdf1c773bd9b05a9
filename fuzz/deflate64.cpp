// The Deflate64 decoder on a raw stream, read in small uneven pieces.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "provision/deflate64.hpp"

namespace {

class MemorySource final : public provision::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* buf, std::size_t n) override {
    std::size_t k = std::min(n, size_ - pos_);
    if (k) std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A few windows' worth reaches every path; beyond that the stream is only a
// bomb being expanded.
constexpr std::size_t kMaxOutput = std::size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource source(data, size);
  provision::Deflate64Decoder decoder(source);
  std::vector<std::uint8_t> out(70000);
  std::size_t total = 0;
  std::size_t step = 1;
  while (total < kMaxOutput) {
    // Uneven reads, now and then smaller than one match, now and then more than a window.
    step = step * 7919 % out.size() + 1;
    auto got = decoder.read(out.data(), step);
    if (!got || *got == 0) break;
    FUZZ_CHECK(*got <= step);
    total += *got;
  }
  return 0;
}
