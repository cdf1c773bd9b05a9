// Archive entry names are UTF-8 (or CP437 without the ZIP's UTF-8 flag); the
// files they make must carry the same characters on every system.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"
#include "provision/archive.hpp"

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string raw_name;  // bytes as the archive holds them
  bool utf8_flag;
  std::string data;
};

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A ZIP with stored (uncompressed) entries, written field by field from the
// format's description.
std::string stored_zip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t flags = e.utf8_flag ? 0x0800 : 0;
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(e.data.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, 0);       // stored
    put16(out, 0);       // time
    put16(out, 0x0021);  // 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.raw_name.size()));
    put16(out, 0);
    out += e.raw_name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, 20);  // made by MS-DOS: no Unix permissions
    put16(central, 20);
    put16(central, flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x0021);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.raw_name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.raw_name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// Every file below root as "relative/utf8/name=content".
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string relative;
    for (const auto& part : e.path().lexically_relative(root)) {
      if (!relative.empty()) relative += '/';
      relative += core::path_utf8(part);
    }
    auto text = core::read_file(e.path());
    out.insert(relative + "=" + (text ? *text : "<unreadable>"));
  }
  return out;
}

TEST(ArchiveUnicodeNames, ZipNamesBecomeTheSameCharactersOnDisk) {
  ScratchDir dir;
  const fs::path archive = dir / "Laufzeit-ü.zip";
  ASSERT_TRUE(core::write_file_atomic(archive, stored_zip({
                                                   {"données/démo_世.txt", true, "one"},
                                                   {"Ñandú 🎮/ok.txt", true, "two"},
                                                   {"caf\x82.txt", false, "three"},  // CP437 0x82 is "é"
                                               })));
  const fs::path dest = dir / "Ziel-世";
  auto done = provision::extract_java_archive(archive, dest, "zip");
  ASSERT_TRUE(done) << done.error();

  const std::set<std::string> expected = {"données/démo_世.txt=one", "Ñandú 🎮/ok.txt=two", "café.txt=three"};
  EXPECT_EQ(files_below(dest), expected);
}

// Windows matches names without regard to case: a later entry whose name
// differs only in case replaces the earlier file there, as one-by-one
// unpacking would, instead of being written into it at the same time. The
// file is made anew under the later name; the folder keeps the first.
TEST(ArchiveUnicodeNames, NamesDifferingInCaseAreOneFileOnWindows) {
  ScratchDir dir;
  const fs::path archive = dir / "cases.zip";
  const std::string big(4 << 20, 'b');
  ASSERT_TRUE(core::write_file_atomic(archive, stored_zip({
                                                   {"Über/Big.bin", true, big},
                                                   {"über/BIG.BIN", true, "small"},
                                               })));
  const fs::path dest = dir / "out";
  provision::ExtractOptions options;
  options.workers = 8;
  auto done = provision::extract_java_archive(archive, dest, "zip", options);
  ASSERT_TRUE(done) << done.error();
#ifdef _WIN32
  const std::set<std::string> expected = {"Über/BIG.BIN=small"};
#else
  const std::set<std::string> expected = {"Über/Big.bin=" + big, "über/BIG.BIN=small"};
#endif
  EXPECT_EQ(files_below(dest), expected);
}

}  // namespace
