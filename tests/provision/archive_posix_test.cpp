/*
 * Runs extract_java_archive on POSIX against fixture archives. The kind string picks zip or
 * tar.gz, and each failure is one text whose prefix names the stage: "failed to open", "failed to
 * read zip", "failed to write" or "failed to extract tar.gz into". Each test unpacks below a
 * scratch_dir folder and checks what exists below the destination and beside it, with modes read
 * through lstat so links are not followed. Unpacked trees are compared with bsdtar's through
 * snapshot, and zip size checks and layout checks fail before the destination is created.
 */
#include "provision/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "provision/archive_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using archive_test::fixtures;
using archive_test::read_file;
using archive_test::scratch_dir;
using archive_test::snapshot;
using provision::extract_java_archive;

fs::path fixture(const std::string& name) { return fixtures() / name; }

// lstat reports a link's own mode, not its target's. The 07777 mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type. A missing path gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Paths of all regular files and folders below root, for exact-set checks.
std::set<std::string> names_below(const fs::path& root) {
  // Descriptions beginning with "dir" are folders and get a trailing slash, so a folder "two/" and
  // a file "two" stay distinct in the set.
  std::set<std::string> out;
  for (const auto& [path, desc] : snapshot(root)) out.insert(desc.starts_with("dir") ? path + "/" : path);
  return out;
}

TEST(ExtractJavaArchive, KindMustBeExact) {
  fs::path dest = scratch_dir() / "dest";
  // The kind is compared exactly: no case folding, no trimming and no "tgz" alias, so only "zip"
  // and "tar.gz" pass. The refused kind is echoed verbatim in the error, even when it is empty.
  for (const char* kind : {"ZIP", "Zip", "TAR.GZ", "tgz", "tar", "zip ", ""}) {
    SCOPED_TRACE(kind);
    // The archive does not exist: the kind is refused before anything is opened.
    auto r = extract_java_archive("/nonexistent/archive", dest, kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("unsupported Java archive type in runtime manifest: ") + kind);
  }
  // The refusal comes before the destination is made.
  EXPECT_FALSE(fs::exists(dest));
}

TEST(ExtractJavaArchive, MissingArchiveFailsToOpen) {
  fs::path missing = scratch_dir() / "missing.archive";
  // Both kinds open the file the same way, so the message and the system's reason are the same for
  // both.
  for (const char* kind : {"zip", "tar.gz"}) {
    SCOPED_TRACE(kind);
    auto r = extract_java_archive(missing, scratch_dir() / "dest", kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to open " + missing.string() + ": No such file or directory");
  }
}

// Each fixture packs the same payload with a different compression method or layout; the unpacked
// bytes must equal the reference file beside the fixtures.
TEST(ExtractJavaArchive, EveryZipMethodAndLayout) {
  struct Case {
    const char* archive;
    const char* entry;
    const char* expected;
  };
  const Case cases[] = {
      {"stored.zip", "data/payload.bin", "payload.bin"},
      {"deflate.zip", "data/payload.bin", "payload.bin"},
      {"deflate64.zip", "data/payload.bin", "payload.bin"},  // 7-Zip's Deflate64
      {"deflate64_handmade.zip", "handmade.bin", "deflate64_handmade.bin"},
      {"bzip2.zip", "data/payload.bin", "payload.bin"},
      {"lzma.zip", "data/payload.bin", "payload.bin"},      // with an end marker
      {"lzma-sized.zip", "data/payload.bin", "payload.bin"},  // ended by its size
      {"zstd.zip", "data/payload.bin", "payload.bin"},
      {"xz.zip", "data/payload.bin", "payload.bin"},
      {"streamed.zip", "data/payload.bin", "payload.bin"},  // sizes in data descriptors
      {"zip64.zip", "data/payload.bin", "payload.bin"},
      {"prefixed.zip", "data/payload.bin", "payload.bin"},  // stub in front, offsets not adjusted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::path dest = scratch_dir() / "dest";
    auto r = extract_java_archive(fixture(c.archive), dest, "zip");
    ASSERT_TRUE(r) << r.error();
    std::string got = read_file(dest / c.entry);
    std::string want = read_file(fixture(c.expected));
    // An empty reference would let an empty extraction pass.
    ASSERT_FALSE(want.empty());
    // Comparing with == keeps a mismatch from printing both binary contents; only the sizes are
    // shown.
    EXPECT_TRUE(got == want) << "content differs: " << got.size() << " vs " << want.size() << " bytes";
  }
}

TEST(ExtractJavaArchive, ZipNamesThatLeaveTheDestinationArePassedOver) {
  fs::path top = scratch_dir();
  fs::path dest = top / "dest";
  auto r = extract_java_archive(fixture("names.zip"), dest, "zip");
  ASSERT_TRUE(r) << r.error();
  // This exact set is the names from names.zip that the path rules keep. Refused names leave
  // nothing behind, and ".." steps that stay inside are resolved.
  EXPECT_EQ(names_below(dest), (std::set<std::string>{"flat.txt", "folder/", "two/", "two/deep/",
                                                       "two/deep/file.txt", "back/", "back/slashed/",
                                                       "back/slashed/file.txt", "dot/", "dot/file.txt"}));
  std::set<std::string> beside;
  // Only dest may exist in top; a climbing name that had been written would show up here.
  for (const auto& e : fs::directory_iterator(top)) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, std::set<std::string>{"dest"}) << "something was written beside the destination";
  EXPECT_FALSE(fs::exists("/rooted.txt"));
}

TEST(ExtractJavaArchive, EncryptedAndUnknownEntriesNameTheirIndex) {
  struct Case {
    const char* archive;
    const char* reason;
  };
  const Case cases[] = {
      {"zipcrypto.zip", "Password required to decrypt file"},
      {"aes.zip", "Password required to decrypt file"},
      {"shrink.zip", "Compression method not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::path dest = scratch_dir() / "dest";
    auto r = extract_java_archive(fixture(c.archive), dest, "zip");
    ASSERT_FALSE(r);
    // Entry 1 is the first that cannot be read. Its zero-based index and the library's reason make
    // up the whole message.
    EXPECT_EQ(r.error(), std::string("failed to read zip entry 1: ") + c.reason);
    // The first failure ends the run; what came before stays.
    EXPECT_TRUE(fs::is_regular_file(dest / "first.txt"));
    EXPECT_FALSE(fs::exists(dest / "second.txt"));
  }
}

TEST(ExtractJavaArchive, ChecksumMismatchFailsTheWrite) {
  fs::path dest = scratch_dir() / "dest";
  auto r = extract_java_archive(fixture("badcrc.zip"), dest, "zip");
  ASSERT_FALSE(r);
  // bad.txt fails its checksum and is reported as a failed write of that path; ok.txt, which reads
  // correctly, is still written in full.
  std::string prefix = "failed to write " + (dest / "bad.txt").string() + ": ";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  EXPECT_NE(r.error().find("checksum mismatch"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(dest / "ok.txt"), "fine\n");
}

TEST(ExtractJavaArchive, UnreadableZipFailsToRead) {
  // A tar.gz handed in as "zip" fails at the same read stage as junk and a truncated zip.
  for (const char* name : {"not_a_zip.zip", "truncated.zip", "jdk.tar.gz"}) {
    SCOPED_TRACE(name);
    fs::path dest = scratch_dir() / "dest";
    auto r = extract_java_archive(fixture(name), dest, "zip");
    ASSERT_FALSE(r);
    std::string prefix = "failed to read zip " + fixture(name).string() + ": ";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_GT(r.error().size(), prefix.size());
    // The archive is read before the destination is made, so an unreadable one leaves no folder.
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST(ExtractJavaArchive, EmptyZipCreatesNothing) {
  fs::path dest = scratch_dir() / "dest";
  auto r = extract_java_archive(fixture("empty.zip"), dest, "zip");
  ASSERT_TRUE(r) << r.error();
  // With no entries, the destination is never made.
  EXPECT_FALSE(fs::exists(dest));
}

// Info-ZIP wrote the archive; bsdtar unpacks it as a second opinion, and both
// trees must match, permission bits included (the launcher must stay executable).
TEST(ExtractJavaArchive, ZipMatchesBsdtar) {
  fs::path ours = scratch_dir() / "ours";
  fs::path theirs = scratch_dir();
  auto r = extract_java_archive(fixture("jdk.zip"), ours, "zip");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(archive_test::run_program({"bsdtar", "-xpf", fixture("jdk.zip").string(), "-C", theirs.string()}), 0);
  EXPECT_EQ(snapshot(ours), snapshot(theirs));
  // Equal snapshots would also pass if both tools dropped the execute bits, so the launcher's 0755
  // is checked on its own.
  EXPECT_EQ(mode_of(ours / "jdk-21.0.2+13/bin/java"), 0755u);
}

TEST(ExtractJavaArchive, ZipOverwritesWithoutFollowingLinks) {
  fs::path top = scratch_dir();
  fs::path dest = top / "dest";
  ASSERT_TRUE(extract_java_archive(fixture("jdk.zip"), dest, "zip"));
  // A link planted where a file will go, pointing outside: replaced, not written through.
  fs::path outside = top / "outside.txt";
  std::ofstream(outside) << "keep me";
  fs::path release = dest / "jdk-21.0.2+13/release";
  // create_symlink fails on an existing path, so the extracted file is removed first.
  fs::remove(release);
  fs::create_symlink(outside, release);
  auto r = extract_java_archive(fixture("jdk.zip"), dest, "zip");
  ASSERT_TRUE(r) << r.error();  // read-only files from the first run are replaced too
  // The second extraction replaced the link instead of writing through it into outside.txt.
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(release));
  EXPECT_EQ(read_file(release), "JAVA_VERSION=\"21.0.2\"\n");
}

TEST(ExtractJavaArchive, PermissionBits) {
  struct Case {
    const char* archive;
    const char* kind;
    const char* path;
    unsigned mode;  // 0: not executable by anyone, exact bits left to the umask
  };
  const Case cases[] = {
      {"modes.zip", "zip", "wide.sh", 0755},  // no write for group and others
      {"modes.zip", "zip", "plain.sh", 0644},
      {"modes.zip", "zip", "link", 0},  // a link entry is a plain file here
      {"modes.zip", "zip", "dos.exe", 0},
      {"modes.tar.gz", "tar.gz", "wide.sh", 0755},
      {"modes.tar.gz", "tar.gz", "setuid", 0755},
      {"modes.tar.gz", "tar.gz", "ro", 0755},  // the owner keeps full access to folders
      {"modes.tar.gz", "tar.gz", "ro/inside.txt", 0444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.path);
    fs::path dest = scratch_dir() / "dest";
    auto r = extract_java_archive(fixture(c.archive), dest, c.kind);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(fs::is_symlink(dest / c.path));
    unsigned mode = mode_of(dest / c.path);
    // With 0, only the missing execute bits and a regular file are required; the other bits depend
    // on the umask.
    if (c.mode == 0) {
      EXPECT_EQ(mode & 0111, 0u);
      EXPECT_TRUE(fs::is_regular_file(dest / c.path));
    } else {
      // On a mismatch the mode is printed in octal so it can be read against the expected bits.
      EXPECT_EQ(mode, c.mode) << std::oct << mode;
    }
  }
}

// GNU tar wrote the archives (GNU long names, pax records; one recompressed
// as two gzip members); bsdtar unpacks them as a second opinion: contents, modes, links and times must match.
TEST(ExtractJavaArchive, TarGzMatchesBsdtar) {
  for (const char* name : {"jdk.tar.gz", "jdk-pax.tar.gz", "jdk-multimember.tar.gz"}) {
    SCOPED_TRACE(name);
    // The nested destination does not exist yet, so extraction must make every missing parent.
    fs::path ours = scratch_dir() / "not" / "yet" / "there";
    fs::path theirs = scratch_dir();
    auto r = extract_java_archive(fixture(name), ours, "tar.gz");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(archive_test::run_program({"bsdtar", "-xpf", fixture(name).string(), "-C", theirs.string()}), 0);
    // with_times also compares modification times, which the tar extraction must restore.
    EXPECT_EQ(snapshot(ours, {.with_times = true}), snapshot(theirs, {.with_times = true}));
    fs::path home = ours / "jdk-21.0.2+13";
    EXPECT_EQ(mode_of(home / "bin/java"), 0755u);
    // The link's target text is kept as written, relative, not resolved to an absolute path.
    EXPECT_EQ(fs::read_symlink(home / "legal/LICENSE"), "java.base/LICENSE");
    // Both names must be one file, so the hard link was made as a link and not as a copy.
    EXPECT_TRUE(fs::equivalent(home / "release", home / "release.hardlink"));
  }
}

TEST(ExtractJavaArchive, TarNamesAreMadeRelativeOrPassedOver) {
  fs::path top = scratch_dir();
  fs::path dest = top / "dest";
  auto r = extract_java_archive(fixture("names.tar.gz"), dest, "tar.gz");
  ASSERT_TRUE(r) << r.error();
  // Listing top rather than dest shows nothing was written beside dest. A rooted name was kept
  // under dest/absolute, while names with a ".." step left nothing.
  EXPECT_EQ(names_below(top), (std::set<std::string>{"dest/", "dest/absolute/", "dest/absolute/file.txt",
                                                      "dest/kept/", "dest/kept/file.txt",
                                                      "dest/old-style-folder/"}));
  EXPECT_EQ(read_file(dest / "absolute/file.txt"), "abs");
}

TEST(ExtractJavaArchive, TarLinksNeverReachOutside) {
  struct Case {
    const char* archive;
    const char* must_not_exist;  // below the test folder, or absolute
  };
  const Case cases[] = {
      {"symlink_escape.tar.gz", "outside/pwned.txt"},
      {"symlink_escape_abs.tar.gz", "/tmp/pwned.txt"},
      {"hardlink_escape.tar.gz", "dest/hl"},
      {"hardlink_through_symlink.tar.gz", "dest/hl"},
      {"hardlink_absolute.tar.gz", "dest/hl"},
  };
  // Each fixture tries to place a link, or to write through one, outside dest; the whole
  // extraction fails with the tar.gz prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::path top = scratch_dir();
    fs::path dest = top / "dest";
    fs::create_directories(top / "outside");
    std::ofstream(top / "outside/secret.txt") << "outside\n";
    auto r = extract_java_archive(fixture(c.archive), dest, "tar.gz");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to extract tar.gz into " + dest.string() + ": ")) << r.error();
    // Relative expectations are below top; absolute ones are checked where they stand.
    EXPECT_FALSE(fs::exists(fs::path(c.must_not_exist).is_absolute() ? fs::path(c.must_not_exist)
                                                                      : top / c.must_not_exist));
    // A link count of 1 shows that no hard link was made to the outside file or to the fixture's
    // own secret.txt.
    EXPECT_EQ(fs::hard_link_count(top / "outside/secret.txt"), 1u);
    EXPECT_EQ(fs::hard_link_count(fixture("secret.txt")), 1u);
    EXPECT_EQ(read_file(top / "outside/secret.txt"), "outside\n");
  }
}

TEST(ExtractJavaArchive, TarFileReplacesALinkOfTheSameName) {
  fs::path top = scratch_dir();
  fs::path dest = top / "dest";
  fs::create_directories(top / "outside");
  std::ofstream(top / "outside/secret.txt") << "outside\n";
  // A link and then a file of the same name: the file must take the link's place, and
  // outside/secret.txt keeps its text.
  auto r = extract_java_archive(fixture("symlink_replaced.tar.gz"), dest, "tar.gz");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::is_symlink(dest / "target.txt"));
  EXPECT_EQ(read_file(dest / "target.txt"), "replaced");
  EXPECT_EQ(read_file(top / "outside/secret.txt"), "outside\n");
}

TEST(ExtractJavaArchive, BrokenTarGzFails) {
  // A truncated archive, plain.tar.gz and two zip files handed in as tar.gz all fail with the
  // extract prefix and a non-empty reason.
  for (const char* name : {"truncated.tar.gz", "plain.tar.gz", "not_a_zip.zip", "jdk.zip"}) {
    SCOPED_TRACE(name);
    fs::path dest = scratch_dir() / "dest";
    auto r = extract_java_archive(fixture(name), dest, "tar.gz");
    ASSERT_FALSE(r);
    std::string prefix = "failed to extract tar.gz into " + dest.string() + ": ";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_GT(r.error().size(), prefix.size());
  }
}

}  // namespace

// Hostile layouts that zipfile reads without complaint: refused before a
// single byte is written.
TEST(ExtractJavaArchive, ZipEntriesMustHaveTheirOwnBytes) {
  struct Case {
    const char* archive;
    const char* reason;
  } cases[] = {
      {"shared_local.zip", "entry 1: local header names a different file than the central directory"},
      {"shared_same_name.zip", "entries 0 and 1 overlap"},
      {"quoted_entry.zip", "entries 0 and 1 overlap"},
      {"renamed_entry.zip", "entry 1: local header names a different file than the central directory"},
  };
  // The reason must match exactly, and the destination must not exist, so these layout checks run
  // before any entry is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::path dest = scratch_dir() / "dest";
    auto r = extract_java_archive(fixture(c.archive), dest, "zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to read zip " + fixture(c.archive).string() + ": " + c.reason);
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST(ExtractJavaArchive, AnArchiveMayNotUnpackToManyTimesItsSize) {
  // 65 MiB of zeros in 65 KB: beyond both the floor and the ratio.
  fs::path zip_dest = scratch_dir() / "zip";
  auto zip = extract_java_archive(fixture("ratio.zip"), zip_dest, "zip");
  ASSERT_FALSE(zip);
  // 68157440 is 65 × 1048576, just above the 67108864 (64 MiB) limit. The zip's entry sizes are
  // summed before anything is unpacked, so the destination is never made.
  EXPECT_TRUE(zip.error().starts_with("failed to read zip " + fixture("ratio.zip").string() +
                                      ": its entries unpack to 68157440 bytes, more than the 67108864 allowed"))
      << zip.error();
  EXPECT_FALSE(fs::exists(zip_dest));

  fs::path tar_dest = scratch_dir() / "tar";
  auto tar = extract_java_archive(fixture("ratio.tar.gz"), tar_dest, "tar.gz");
  ASSERT_FALSE(tar);
  // The tar.gz is counted as it streams, so the error names the entry that went past the limit.
  EXPECT_EQ(tar.error(), "failed to extract tar.gz into " + tar_dest.string() +
                             ": zeros.bin: the archive unpacks to more than 67108864 bytes");
  // Only zeros.bin is checked: the destination itself may already exist when the limit is reached.
  EXPECT_FALSE(fs::exists(tar_dest / "zeros.bin"));
}
