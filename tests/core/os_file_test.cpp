/*
 * Exercises the core::os file wrappers inside a ScratchDir, using names with non-ASCII characters
 * so every call has to convert the path. create_with builds each fixture file through create_new,
 * write, flush_to_disk and close, and folds any shortfall into one error number. read_whole reads
 * a file back, or returns the read error as text in angle brackets. The tests check the convention
 * the wrappers share: 0 or a descriptor on success, -1 with errno on failure, and a Status that
 * reports kind, size, device and inode.
 */
#include "core/os_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/files.hpp"
#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::os::Status;

// Non-ASCII names throughout: on Windows every call must take the UTF-16 path.
constexpr const char* kName = "démo_世.txt";

int create_with(const fs::path& path, const std::string& bytes) {
  int fd = core::os::create_new(path, 0644);
  // Returns the errno that create_new left, so a caller's ASSERT_EQ against 0 prints the system
  // error number.
  if (fd < 0) return errno;
  ssize_t put = core::os::write(fd, bytes.data(), bytes.size());
  // Flush and close run even after a short write, so the descriptor is closed in every case, and
  // all three results are judged together below.
  int flushed = core::os::flush_to_disk(fd);
  int closed = core::os::close(fd);
  // Any short write or nonzero flush or close result becomes EIO. For example, 5 bytes asked and 3
  // written returns EIO even if close succeeded.
  return put == static_cast<ssize_t>(bytes.size()) && flushed == 0 && closed == 0 ? 0 : EIO;
}

std::string read_whole(const fs::path& path) {
  auto text = core::read_file(path);
  // On failure the message comes back wrapped in angle brackets, so a content comparison fails
  // with the reason visible instead of an empty string.
  return text ? *text : "<" + text.error().message + ">";
}

TEST(OsFileTest, CreateNewRefusesAnExistingName) {
  ScratchDir dir;
  fs::path file = dir / kName;
  ASSERT_EQ(create_with(file, "first"), 0);
  // errno is cleared first, so the EEXIST check shows that create_new set it, not some earlier
  // call.
  errno = 0;
  EXPECT_EQ(core::os::create_new(file, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_whole(file), "first");
}

TEST(OsFileTest, ReadAtReadsAtTheOffsetAndStopsAtTheEnd) {
  ScratchDir dir;
  fs::path file = dir / kName;
  ASSERT_EQ(create_with(file, "0123456789"), 0);
  int fd = core::os::open_read(file);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Reads past the data return 0 bytes, not an error. Offset 6 with 10 wanted yields only the 4
  // bytes "6789", and offsets 10 and 1 MiB both yield "".
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string expected;
  } cases[] = {{0, 4, "0123"}, {6, 10, "6789"}, {9, 1, "9"}, {10, 4, ""}, {1u << 20, 4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.want, '\0');
    ssize_t got = core::os::read_at(fd, buf.data(), buf.size(), c.offset);
    ASSERT_GE(got, 0);
    // Only the first got bytes count; the rest of the buffer stays zero-filled.
    EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(got)), c.expected);
  }
  Status st;
  ASSERT_EQ(core::os::fd_status(fd, st), 0);
  EXPECT_EQ(st.kind, Status::Kind::regular);
  EXPECT_EQ(st.size, 10u);
  EXPECT_EQ(core::os::close(fd), 0);
}

TEST(OsFileTest, MissingNamesAreEnoent) {
  ScratchDir dir;
  // The parent folder is missing too, so each call fails on a missing directory component.
  fs::path missing = dir / "nicht-da-ü" / kName;
  Status st;
  fs::path real;
  // Each call runs once while the array is initialised, so only the return codes survive; errno is
  // checked separately below because each call overwrites it.
  struct Case {
    const char* what;
    int rc;
  } cases[] = {
      {"open_read", core::os::open_read(missing)},
      {"link_status", core::os::link_status(missing, st)},
      {"status", core::os::status(missing, st)},
      {"real_path", core::os::real_path(missing, real)},
      {"remove_file", core::os::remove_file(missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, -1);
  }
  errno = 0;
  EXPECT_EQ(core::os::remove_file(missing), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(core::os::link_status(missing, st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsFileTest, FoldersFilesAndRenames) {
  ScratchDir dir;
  fs::path folder = dir / "Ordner-ö";
  ASSERT_EQ(core::os::make_dir(folder, 0755), 0);
  errno = 0;
  // Making the same folder twice fails with EEXIST rather than succeeding quietly.
  EXPECT_EQ(core::os::make_dir(folder, 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  Status st;
  ASSERT_EQ(core::os::link_status(folder, st), 0);
  EXPECT_EQ(st.kind, Status::Kind::directory);

  fs::path a = folder / core::utf8_path("a-世.txt");
  fs::path b = folder / core::utf8_path(kName);
  ASSERT_EQ(create_with(a, "new"), 0);
  ASSERT_EQ(create_with(b, "old"), 0);
  // rename_over replaces an existing target: afterwards b holds a's bytes and a no longer exists.
  ASSERT_EQ(core::os::rename_over(a, b), 0) << std::strerror(errno);
  EXPECT_EQ(read_whole(b), "new");
  EXPECT_FALSE(fs::exists(a));

  fs::path real;
  // real_path gives an absolute path that keeps the UTF-8 file name; fs::equivalent compares file
  // identity, not path text.
  ASSERT_EQ(core::os::real_path(b, real), 0);
  EXPECT_TRUE(real.is_absolute());
  EXPECT_EQ(core::path_utf8(real.filename()), kName);
  EXPECT_TRUE(fs::equivalent(real, b));

  ASSERT_EQ(core::os::remove_file(b), 0);
  EXPECT_FALSE(fs::exists(b));
}

TEST(OsFileTest, HardLinksShareTheirIdentity) {
  ScratchDir dir;
  fs::path file = dir / kName;
  fs::path link = dir / "link-ß.txt";
  ASSERT_EQ(create_with(file, "shared"), 0);
  ASSERT_EQ(core::os::make_hard_link(file, link), 0) << std::strerror(errno);
  Status one, two, other;
  ASSERT_EQ(core::os::link_status(file, one), 0);
  ASSERT_EQ(core::os::link_status(link, two), 0);
  ASSERT_EQ(create_with(dir / "other.txt", "shared"), 0);
  ASSERT_EQ(core::os::link_status(dir / "other.txt", other), 0);
  EXPECT_EQ(one.device, two.device);
  EXPECT_EQ(one.inode, two.inode);
  // A separate file with equal contents must differ in device or inode, which shows the match
  // above comes from the link and not from the data.
  EXPECT_FALSE(one.device == other.device && one.inode == other.inode);
  EXPECT_EQ(read_whole(link), "shared");
}

TEST(OsFileTest, SymbolicLinksAreSeenAndResolved) {
  ScratchDir dir;
  fs::path target = dir / "Ziel-ü";
  ASSERT_EQ(core::os::make_dir(target, 0755), 0);
  fs::path link = dir / "verweis-世";
  // The target is given relative, so it resolves against the link's own folder; where links cannot
  // be made the test is skipped.
  if (core::os::make_symlink("Ziel-ü", link) != 0) GTEST_SKIP() << "no symbolic links here: " << std::strerror(errno);

  Status st;
#ifdef _WIN32
  // Wine 8 reports the link made but cannot open it afterwards.
  if (core::os::link_status(link, st) != 0) GTEST_SKIP() << "links made here cannot be opened";
#endif
  // link_status describes the link itself, while status below follows it to the directory.
  ASSERT_EQ(core::os::link_status(link, st), 0) << std::strerror(errno);
  EXPECT_EQ(st.kind, Status::Kind::symlink);
  ASSERT_EQ(core::os::status(link, st), 0);
  EXPECT_EQ(st.kind, Status::Kind::directory);

  fs::path via_link, direct;
  ASSERT_EQ(core::os::real_path(link, via_link), 0);
  ASSERT_EQ(core::os::real_path(target, direct), 0);
  // Resolving through the link and resolving the target directly must give the same path.
  EXPECT_EQ(via_link, direct);
  EXPECT_EQ(core::path_utf8(direct.filename()), "Ziel-ü");

  // Creating over a link is refused, never followed.
  errno = 0;
  EXPECT_EQ(core::os::create_new(link, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  // Removing the link leaves its target.
  ASSERT_EQ(core::os::remove_file(link), 0) << std::strerror(errno);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(OsFileTest, ModificationTimeIsSet) {
  ScratchDir dir;
  fs::path file = dir / kName;
  ASSERT_EQ(create_with(file, "x"), 0);
  const timespec when{1'600'000'000, 0};
  ASSERT_EQ(core::os::set_path_mtime(file, when, true), 0);
  // last_write_time is converted from file_clock to the system clock, so it can be compared in
  // whole seconds since the epoch.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch());
  EXPECT_EQ(seconds.count(), 1'600'000'000);
}

}  // namespace
