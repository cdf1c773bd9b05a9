// A Java runtime ZIP (any compression method the reader knows, Deflate64
// included) unpacked into a scratch folder.
#include <cstdint>

#include "provision/archive.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Scratch scratch("zip");
  scratch.reset(data, size);
  (void)provision::extract_java_archive(scratch.archive(), scratch.dest(), "zip");
  scratch.check(fuzz::unpack_cap(size));
  return 0;
}
