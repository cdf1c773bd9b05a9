// ZIP archives unpacked by several threads must end exactly as one-by-one
// unpacking would: the failure met first in directory order, the entries
// before it complete, nothing of it or after it, and no hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "provision/archive.hpp"
#include "provision/archive_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using archive_test::fixtures;
using archive_test::scratch_dir;
using archive_test::snapshot;
using provision::extract_java_archive;
using provision::ExtractOptions;

constexpr unsigned kWorkerCounts[] = {1, 3, 8};

ExtractOptions with_workers(unsigned workers) {
  ExtractOptions options;
  options.workers = workers;
  return options;
}

// A tree with each file's content cut to its size and hash, so a mismatch prints short.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  auto tree = snapshot(root);
  for (auto& [path, desc] : tree) {
    if (!desc.starts_with("file ")) continue;
    std::size_t body = desc.find(' ', 5) + 1;
    std::string content = desc.substr(body);
    desc = fmt::format("{}{} bytes #{:x}", desc.substr(0, body), content.size(), std::hash<std::string>{}(content));
  }
  return tree;
}

// The tree bsdtar makes of the first `count` entries of a many-entry archive.
std::map<std::string, std::string> reference_prefix(const std::string& archive, int count) {
  static std::map<std::string, fs::path> unpacked;
  auto [it, fresh] = unpacked.try_emplace(archive, scratch_dir());
  if (fresh) {
    // bsdtar stops at a damaged entry; the entries this test compares come before it.
    archive_test::run_program({"bsdtar", "-xf", (fixtures() / archive).string(), "-C", it->second.string()});
  }
  std::map<std::string, std::string> want;
  for (const auto& [path, desc] : tree_of(it->second)) {
    int index = std::stoi(path.substr(3, 2));
    if (index < count) want[path] = desc;
  }
  return want;
}

TEST(ParallelZipExtraction, FirstFailureInDirectoryOrderWins) {
  struct Case {
    const char* archive;
    const char* written;  // the file a write failure names; null for a read failure
    const char* reason;
  };
  const Case cases[] = {
      // 20 is big and its checksum is checked only at its end; 40 fails at once.
      {"many_badcrc.zip", "dir20/file20.bin", "checksum mismatch"},
      // The walk stops at 20 while the big entry 5 is still being decoded.
      {"many_badmethod.zip", nullptr, "Compression method not supported"},
  };
  for (const auto& c : cases) {
    for (unsigned workers : kWorkerCounts) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("{} workers={} round {}", c.archive, workers, round));
        fs::path dest = scratch_dir() / "dest";
        auto r = extract_java_archive(fixtures() / c.archive, dest, "zip", with_workers(workers));
        ASSERT_FALSE(r);
        std::string start = c.written ? "failed to write " + (dest / c.written).string() + ": "
                                      : std::string("failed to read zip entry 20: ");
        EXPECT_TRUE(r.error().starts_with(start)) << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
        // Exactly the entries before the failing one, complete.
        EXPECT_EQ(tree_of(dest), reference_prefix(c.archive, 20));
      }
    }
  }
}

TEST(ParallelZipExtraction, TheLimitCountsEveryEntryTogether) {
  // 65 entries of 1 MiB each: every one far below the 64 MiB floor, all of them above it.
  for (unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    fs::path dest = scratch_dir() / "dest";
    auto r = extract_java_archive(fixtures() / "many_sum.zip", dest, "zip", with_workers(workers));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(": its entries unpack to 68157440 bytes, more than the 67108864 allowed "
                                    "for an archive of " +
                                    std::to_string(fs::file_size(fixtures() / "many_sum.zip")) + " bytes"))
        << r.error();
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST(ParallelZipExtraction, AllEntriesAndEveryProgressStep) {
  for (unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    fs::path dest = scratch_dir() / "dest";
    std::vector<std::pair<std::size_t, std::size_t>> steps;
    std::mutex mu;
    ExtractOptions options = with_workers(workers);
    options.progress = [&](std::size_t done, std::size_t total) {
      std::lock_guard lock(mu);
      steps.emplace_back(done, total);
    };
    auto r = extract_java_archive(fixtures() / "many.zip", dest, "zip", options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tree_of(dest), reference_prefix("many.zip", 48));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), (std::pair<std::size_t, std::size_t>{48, 48}));
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LT(steps[i - 1].first, steps[i].first);
  }
}

TEST(ParallelZipExtraction, CancelLeavesOnlyAnUnbrokenRunOfCompleteEntries) {
  struct Case {
    const char* what;
    std::size_t cancel_after;  // entries done; 0 cancels before the start
  };
  // Up to seven more entries may finish while the cancel is on its way.
  const Case cases[] = {{"before the start", 0}, {"early", 1}, {"mid-way", 10}, {"later", 30}};
  for (const auto& c : cases) {
    for (unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(fmt::format("{} workers={}", c.what, workers));
      fs::path dest = scratch_dir() / "dest";
      core::CancelFlag cancel;
      if (c.cancel_after == 0) cancel.cancel();
      ExtractOptions options = with_workers(workers);
      options.cancel = &cancel;
      options.progress = [&](std::size_t done, std::size_t) {
        if (done >= c.cancel_after) cancel.cancel();
      };
      auto r = extract_java_archive(fixtures() / "many.zip", dest, "zip", options);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "extraction cancelled");
      if (c.cancel_after == 0) {
        EXPECT_FALSE(fs::exists(dest));
        continue;
      }
      // Whatever stays is entries 0..k-1, each complete; no folder of a later entry.
      auto got = tree_of(dest);
      std::set<int> folders;
      for (const auto& [path, desc] : got) folders.insert(std::stoi(path.substr(3, 2)));
      const int kept = static_cast<int>(folders.size());
      EXPECT_EQ(got, reference_prefix("many.zip", kept));
      EXPECT_LT(kept, 48);
    }
  }
}

}  // namespace
