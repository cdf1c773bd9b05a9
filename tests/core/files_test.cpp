/*
 * Checks the file helpers. safe_join appends a relative path under a base only when no part of it
 * could leave that folder or name something else, and it gives a reason text for each refusal. The
 * atomic and plain writers replace or create a file and report failures with the path, the system
 * reason and an error code. read_file, read_file_chunks and ensure_dir are covered as well. Tests
 * that write work inside a ScratchDir, and several list the folder afterwards so that a leftover
 * temporary file fails them.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>

#include "core/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Root reads and writes past permission bits; Windows has none to test.
bool permissions_hold() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

void put(const fs::path& p, const std::string& bytes) {
  // Binary mode keeps bytes such as "\r\n" unchanged on Windows, and the stream closes when out
  // leaves scope, before put returns.
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Expected paths are written with "/"; Windows joins with "\".
std::string native_text(std::string text) {
#ifdef _WIN32
  // Replacing starts after the first character, so the leading "/" of "/base" stays as written and
  // only the later separators become backslashes.
  std::replace(text.begin() + 1, text.end(), '/', '\\');
#endif
  return text;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator order is unspecified, hence the sort before lists are compared.
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeJoinTest, AcceptsPlainRelativePaths) {
  struct Case {
    std::string relative, expected;
  };
  // Every case joins onto "/base"; repeated and trailing separators disappear from the joined
  // path.
  const Case cases[] = {
      {"x.jar", "/base/x.jar"},
      {"net/x/1.0/x-1.0.jar", "/base/net/x/1.0/x-1.0.jar"},
      {"a//b", "/base/a/b"},                        // repeated separators collapse
      {"a/b/", "/base/a/b"},
      {".minecraft/options.txt", "/base/.minecraft/options.txt"},  // dot files are names
#ifndef _WIN32
      {"a..b/c.", "/base/a..b/c."},
#endif
      {"a..b/c.d", "/base/a..b/c.d"},
      {"caf\xC3\xA9/\xE2\x82\xAC.txt", "/base/caf\xC3\xA9/\xE2\x82\xAC.txt"},
      {"with space/-dash", "/base/with space/-dash"},
  };
  for (const auto& c : cases) {
    auto r = core::safe_join("/base", c.relative);
    ASSERT_TRUE(r) << c.relative << ": " << r.error();
    // path_utf8 gives the path as UTF-8 text, so the non-ASCII case compares the same bytes it was
    // given.
    EXPECT_EQ(native_text(c.expected), core::path_utf8(*r));
  }
#ifdef _WIN32
  // Near misses of the names Windows keeps for devices.
  for (const char* name : {"console.txt", "com10", "lpt", "nuls/x", "a/aux_x", "com\xC2\xB9x"}) {
    auto r = core::safe_join("/base", name);
    EXPECT_TRUE(r) << name << ": " << r.error();
  }
#endif
}

TEST(SafeJoinTest, RefusesPathsThatCouldLeaveTheFolder) {
  struct Case {
    std::string relative, error;
  };
  // Each error quotes the path, showing control and non-UTF-8 bytes as lowercase \x escapes (a
  // newline as \x0a), and gives one reason. Where several rules break, the expected reason shows
  // which check wins: "..\x" reports the backslash, not a parent step.
  const Case cases[] = {
      {"", R"(unsafe path "": empty)"},
      {"/etc/passwd", R"(unsafe path "/etc/passwd": absolute path)"},
      {"//server/share", R"(unsafe path "//server/share": absolute path)"},
      {"..", R"(unsafe path "..": parent folder step)"},
      {"../../x.jar", R"(unsafe path "../../x.jar": parent folder step)"},
      {"a/../b", R"(unsafe path "a/../b": parent folder step)"},  // even when it stays inside
      {"a/..", R"(unsafe path "a/..": parent folder step)"},
      {"./a", R"(unsafe path "./a": current folder step)"},
      {"a/./b", R"(unsafe path "a/./b": current folder step)"},
      {"a/.../b", R"(unsafe path "a/.../b": name made only of dots)"},
      {"C:x", R"(unsafe path "C:x": drive letter or stream name)"},
      {"C:/x.jar", R"(unsafe path "C:/x.jar": drive letter or stream name)"},
      {"a/b.txt:stream", R"(unsafe path "a/b.txt:stream": drive letter or stream name)"},
      {"a\\b", R"(unsafe path "a\b": backslash)"},
      {"..\\x", R"(unsafe path "..\x": backslash)"},
      {"a\0b"s, R"(unsafe path "a\x00b": control character)"},
      {"a\nb", R"(unsafe path "a\x0ab": control character)"},
      {"a\x7f", R"(unsafe path "a\x7f": control character)"},
      {"a\xC0\xAF..", R"(unsafe path "a\xc0\xaf..": not valid UTF-8)"},
#ifdef _WIN32
      // Windows would write another name, or open a device wherever base is.
      {"a..b/c.", R"(unsafe path "a..b/c.": trailing dot or space)"},
      {"a /b", R"(unsafe path "a /b": trailing dot or space)"},
      {"CON", R"(unsafe path "CON": device name)"},
      {"mods/nul.txt", R"(unsafe path "mods/nul.txt": device name)"},
      {"Aux.tar.gz", R"(unsafe path "Aux.tar.gz": device name)"},
      {"prn /x", R"(unsafe path "prn /x": trailing dot or space)"},
      {"prn .txt", R"(unsafe path "prn .txt": device name)"},
      {"x/com1", R"(unsafe path "x/com1": device name)"},
      {"LPT9.log", R"(unsafe path "LPT9.log": device name)"},
      {"conout$", R"(unsafe path "conout$": device name)"},
      {"com\xC2\xB9", "unsafe path \"com\xC2\xB9\": device name"},
#endif
  };
  for (const auto& c : cases) {
    auto r = core::safe_join("/base", c.relative);
    // On a wrong success this streams the joined path, naming what was accepted.
    ASSERT_FALSE(r) << c.relative << " -> " << r->string();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WriteFileAtomicTest, CreatesAndReplacesLeavingNoTemporaryFile) {
  ScratchDir dir;
  const auto file = dir / "settings.json";

  // The first call creates the file; the next ones replace it with longer, empty and binary
  // content.
  ASSERT_TRUE(core::write_file_atomic(file, "first"));
  EXPECT_EQ(core::read_file(file), "first");

  ASSERT_TRUE(core::write_file_atomic(file, "second, longer"));
  EXPECT_EQ(core::read_file(file), "second, longer");

  ASSERT_TRUE(core::write_file_atomic(file, ""));
  EXPECT_EQ(core::read_file(file), "");

  // A NUL, 0xff and a CR LF pair check that content is written byte for byte.
  const std::string binary("\0\xff\r\n", 4);
  ASSERT_TRUE(core::write_file_atomic(file, binary));
  EXPECT_EQ(core::read_file(file), binary);

  // Only the target remains, so the temporary file behind each write was renamed or removed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomicTest, ReplacedFileKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits to keep";
#endif
  ScratchDir dir;
  const auto file = dir / "private";
  put(file, "old");
  // The file is owner read and write only before the write, and the replaced file must end with
  // those same bits rather than fresh defaults.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(core::write_file_atomic(file, "new"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A read-only file in a writable folder is replaced, as rename() does on
// Linux; Windows refuses to move a file over one without help.
TEST(WriteFileAtomicTest, ReadOnlyFileIsReplacedAndStaysReadOnly) {
  ScratchDir dir;
  const auto file = dir / "pinned.json";
  put(file, "old");
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(file, read_only, fs::perm_options::replace);
  auto r = core::write_file_atomic(file, "new");
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(core::read_file(file), "new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pinned.json"});
  // Windows will not delete a read-only file.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
}

TEST(WriteFileAtomicTest, FailureNamesTheFileAndLeavesNothingBehind) {
  ScratchDir dir;
  // The destination is a folder: the temporary file is written, the rename
  // fails, and the temporary file must go.
  const auto folder = dir / "taken";
  fs::create_directory(folder);
  put(folder / "inside", "keep");
  // The destination is the folder itself, not a file inside it.
  auto r = core::write_file_atomic(folder, "x");
  ASSERT_FALSE(r);
  // The error names the destination, not the temporary file, and gives the system reason.
  EXPECT_EQ(r.error(), "failed to write " + folder.string() + ": Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(core::read_file(folder / "inside"), "keep");

  // The folder does not exist: it is not created.
  auto missing = core::write_file_atomic(dir / "no" / "such.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to write " + (dir / "no" / "such.json").string() +
                                 ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(WriteFileAtomicTest, UnwritableFolderKeepsTheOldContent) {
  if (!permissions_hold()) GTEST_SKIP() << "needs a folder the test cannot write into (not root, not Windows)";
  ScratchDir dir;
  const auto sub = dir / "ro";
  fs::create_directory(sub);
  put(sub / "state.json", "old");
  // Read and execute only: the folder can be listed and its file read, but no temporary file can
  // be created beside state.json.
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  auto r = core::write_file_atomic(sub / "state.json", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write " + (sub / "state.json").string() + ": Permission denied");
  EXPECT_EQ(core::read_file(sub / "state.json"), "old");
  EXPECT_EQ(names_in(sub), std::vector<std::string>{"state.json"});
}

TEST(ReadFileTest, MissingIsToldApartFromUnreadable) {
  ScratchDir dir;
  put(dir / "plain", "x");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    bool missing;
    std::string reason;
  };
  // A missing parent folder counts as missing too, while a folder in place of a file, or a file
  // used as a folder, gives another reason and missing() is false.
  const Case cases[] = {
      {dir / "absent", true, "No such file or directory"},
      {dir / "absent-dir" / "file", true, "No such file or directory"},
      {dir / "folder", false, "Is a directory"},
      {dir / "plain" / "child", false, "Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = core::read_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().missing(), c.missing) << c.path;
    EXPECT_EQ(r.error().message, "failed to read " + c.path.string() + ": " + c.reason);
  }
}

TEST(ReadFileTest, PermissionDeniedIsNotMissing) {
  if (!permissions_hold()) GTEST_SKIP() << "needs a file the test cannot read (not root, not Windows)";
  ScratchDir dir;
  put(dir / "secret", "x");
  // With no permission bits at all, even the owner cannot open the file.
  fs::permissions(dir / "secret", fs::perms::none, fs::perm_options::replace);
  auto r = core::read_file(dir / "secret");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().missing());
  EXPECT_EQ(r.error().code, std::errc::permission_denied);
}

TEST(ReadFileTest, ChunksCoverTheWholeFileInOrder) {
  ScratchDir dir;
  std::string data;
  // The text "0,1,...,999," is 20 + 270 + 3600 = 3890 bytes: 10 one-digit, 90 two-digit and 900
  // three-digit numbers, each followed by its comma.
  for (int i = 0; i < 1000; ++i) data += std::to_string(i) + ",";
  put(dir / "f", data);
  std::string joined;
  std::size_t calls = 0;
  ASSERT_TRUE(core::read_file_chunks(dir / "f", [&](std::string_view c) {
    EXPECT_LE(c.size(), 100u);
    joined += c;
    ++calls;
  }, 100));
  EXPECT_EQ(joined, data);
  // 3890 bytes in 100-byte chunks take 38 full chunks plus one of 90 bytes, so 39 calls; the
  // formula rounds up.
  EXPECT_EQ(calls, (data.size() + 99) / 100);
}

TEST(EnsureDirTest, CreatesParentsAcceptsExistingRefusesAFile) {
  ScratchDir dir;
  ASSERT_TRUE(core::ensure_dir(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // Calling ensure_dir on a folder that already exists succeeds.
  EXPECT_TRUE(core::ensure_dir(dir / "a" / "b"));

  put(dir / "file", "x");
  auto r = core::ensure_dir(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to create " + (dir / "file").string() + ": ")) << r.error();
  // A path below a regular file cannot be created either.
  EXPECT_FALSE(core::ensure_dir(dir / "file" / "sub"));
}

}  // namespace

// The failure travels as a value: callers word the file their own way from
// the code, without taking the text apart.
TEST(FileWritersTest, FailuresCarryTheSystemCode) {
  ScratchDir dir;
  const auto missing = dir / "no" / "such.json";
  // replace_file_contents carries the code as a value alongside the worded message.
  auto replaced = core::replace_file_contents(missing, "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(replaced.error().message, "failed to write " + missing.string() + ": No such file or directory");

  auto written = core::write_new_file(dir / "taken", "x");
  ASSERT_TRUE(written);
  fs::create_directory(dir / "folder");
  // write_new_file onto an existing folder fails with is_a_directory.
  auto onto_folder = core::write_new_file(dir / "folder", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));  // a failed write never removes what was there
  // create_new_file refuses an existing file with file_exists and leaves its content "x"
  // untouched.
  auto created = core::create_new_file(dir / "taken", "y");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, std::errc::file_exists);
  EXPECT_EQ(core::read_file(dir / "taken"), "x");
}
