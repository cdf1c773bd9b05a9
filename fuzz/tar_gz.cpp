// A Java runtime tar.gz unpacked into a scratch folder. Inputs that start
// like gzip are taken as they are; anything else is taken as the tar stream
// and compressed first, so mutations reach the tar reader directly.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "provision/archive.hpp"
#include "scratch.hpp"

namespace {

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, size) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Scratch scratch("tar_gz");
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    scratch.reset(data, size);
    (void)provision::extract_java_archive(scratch.archive(), scratch.dest(), "tar.gz");
    scratch.check(fuzz::unpack_cap(size));
  } else {
    std::vector<std::uint8_t> gz = gzip(data, size);
    scratch.reset(gz.data(), gz.size());
    (void)provision::extract_java_archive(scratch.archive(), scratch.dest(), "tar.gz");
    scratch.check(fuzz::unpack_cap(gz.size()));
  }
  return 0;
}
