/*
 * Tests how game files reach the disk. download_verified brings one DownloadJob (url, dest, sha1,
 * size, quick) into place only if its content has the expected digest. It keeps a matching file
 * and retries failures with pauses that grow, but asks only once for an answer that can never
 * match. install_game_files runs a list of jobs through a parallel window. It reports progress
 * against the summed sizes, sweeps leftover .part files of ended processes from the folders it
 * writes into, and flushes the files it wrote once before its final report. fetch_sha1_sidecar,
 * download_and_read and core::flush_files_to_disk are covered as well. The fixture answers every
 * URL from a TestWorld configured by small JSON answers and puts a RecordingClock into the
 * settings, so tests can read the pauses back.
 */
#include "launch/game_download.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/path_text.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/test_world.hpp"
#include "launch/game_test_support.hpp"
#include "provision/runtime_test_support.hpp"

namespace launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakeworld::TestWorld;
using game_test::count_requests;
using game_test::log_lines_containing;
using game_test::part_files_under;
using game_test::ProgressLog;
using game_test::RecordingClock;
using nlohmann::json;
using runtime_test::write_file;

// A failed read gives "<unreadable>", so a missing file shows up as an ordinary mismatch in
// EXPECT_EQ.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

// Characters pass through unsigned char because std::toupper is undefined for negative char
// values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class GameDownloadTest : public ::testing::Test {
 protected:
  // The clock goes into settings.move.clock; retry pauses are read back from it as well, as the
  // retry test checks.
  void SetUp() override {
    core::logger_testing::reset();
    settings.retry_pause = 1ms;
    settings.move.move_pause = 1ms;
    settings.move.clock = &clock;
  }
  void TearDown() override { core::logger_testing::reset(); }

  // The URL is /files/<path> and dest is dir/lib/<path>. A size of 0 means unknown, and quick asks
  // for a size-only check of an existing file.
  DownloadJob job(std::string path, std::string sha1, std::uint64_t size = 0, bool quick = false) {
    return DownloadJob{world.url("/files/" + path), dir / "lib" / path, std::move(sha1), size, quick};
  }

  TestWorld world;
  ScratchDir dir;
  core::HttpClient client;
  RecordingClock clock;
  GameDownloadSettings settings;
};

// The digest comparison ignores case. A quick job with a known size keeps a file of that size even
// when its bytes differ; a quick job without a size falls back to hashing.
TEST_F(GameDownloadTest, ExistingFilesAreKeptOrReplaced) {
  const std::string body = "library bytes v2";
  const std::string sha1 = core::sha1_hex(body);
  std::string one_byte_off = body;
  // Same length as body with one byte changed, so only hashing can tell them apart.
  one_byte_off.back() = '3';
  struct Case {
    std::string name;
    std::optional<std::string> on_disk;
    std::string expected_sha1;
    std::uint64_t size;
    bool quick;
    int requests;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"matching file", body, sha1, body.size(), false, 0, body},
      {"upper-case digest", body, upper(sha1), 0, false, 0, body},
      {"one changed byte", one_byte_off, sha1, body.size(), false, 1, body},
      {"missing file", std::nullopt, sha1, body.size(), false, 1, body},
      // Asset objects are named by their digest; their size is enough.
      {"quick check, same size", one_byte_off, sha1, body.size(), true, 0, one_byte_off},
      {"quick check, other size", "short", sha1, body.size(), true, 1, body},
      {"quick check without a size hashes", one_byte_off, sha1, 0, true, 1, body},
  };
  world.answer("/files/*", {{"body", body}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are cleared and dest removed per case, so counts and files reflect only this case.
    world.clear_requests();
    DownloadJob j = job("a/b/lib.jar", c.expected_sha1, c.size, c.quick);
    fs::remove(j.dest);
    if (c.on_disk) write_file(j.dest, *c.on_disk);
    auto r = download_verified(client, j, settings);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(static_cast<int>(world.requests().size()), c.requests);
    EXPECT_EQ(read(j.dest), c.after);
    // No .part file may be left under the scratch folder after any case.
    EXPECT_TRUE(part_files_under(dir.path()).empty());
  }
}

// Three attempts by default. The pauses recorded are retry_pause times the attempt number: 400,
// 800, 1200 ms.
TEST_F(GameDownloadTest, RefusedAnswerIsTriedThreeTimesWithGrowingPauses) {
  world.answer("/files/*", {{"status", 404}, {"body", "gone"}});
  DownloadJob j = job("x.jar", core::sha1_hex("x"));
  settings.retry_pause = 400ms;  // the clock only records it

  auto r = download_verified(client, j, settings);
  ASSERT_FALSE(r);
  const std::string text =
      fmt::format("download rejected for {0}: HTTP status client error (404 Not Found) for url ({0})", j.url);
  EXPECT_EQ(r.error(), text);
  EXPECT_EQ(world.requests().size(), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Each attempt logs its own numbered line with the full error text.
    EXPECT_EQ(log_lines_containing(fmt::format("fetch attempt {}/3 failed: {}", attempt, text)), 1u) << attempt;
  }
  // A pause follows the last attempt too.
  EXPECT_EQ(clock.sleeps(), (std::vector<core::Duration>{400ms, 800ms, 1200ms}));
  EXPECT_FALSE(fs::exists(j.dest));
}

// A body whose digest doesn't match is retried like a refused answer (three requests) and never
// lands at dest. The error shows the expected digest as given, upper case or empty.
TEST_F(GameDownloadTest, WrongContentIsNeverWritten) {
  world.answer("/files/*", {{"body", "tampered"}});
  const std::string expected = core::sha1_hex("genuine");
  struct Case {
    std::string name;
    std::string sha1;
  };
  // An empty digest can never succeed.
  for (const auto& c : std::vector<Case>{{"other digest", upper(expected)}, {"empty digest", ""}}) {
    SCOPED_TRACE(c.name);
    world.clear_requests();
    DownloadJob j = job("y.jar", c.sha1);
    auto r = download_verified(client, j, settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              fmt::format("checksum mismatch for {}: expected {}, got {}", j.url, c.sha1, core::sha1_hex("tampered")));
    EXPECT_EQ(world.requests().size(), 3u);
    EXPECT_FALSE(fs::exists(j.dest));
    EXPECT_TRUE(part_files_under(dir.path()).empty());
  }
}

TEST_F(GameDownloadTest, TransportAndBodyFailuresNameTheAddress) {
  // One attempt per case, and a 1000-byte ceiling that the 5000-byte body exceeds.
  settings.attempts = 1;
  settings.max_file_bytes = 1000;
  struct Case {
    std::string name;
    json answer;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"closed before the head", {{"closeBeforeHead", true}}, "failed to request {url}: "},
      {"cut body", {{"body", std::string(500, 'b')}, {"cutAfterBytes", 100}}, "download of {url} interrupted: "},
      // A job without a size is held to the ceiling, at the head already.
      {"oversized body", {{"body", std::string(5000, 'b')}}, "download of {url} refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.answer("/files/*", c.answer);
    DownloadJob j = job("z.jar", core::sha1_hex("z"));
    auto r = download_verified(client, j, settings);
    ASSERT_FALSE(r);
    // fmt::runtime is needed because the prefix is not a compile-time format string; fmt::arg
    // fills its {url}.
    EXPECT_EQ(r.error().rfind(fmt::format(fmt::runtime(c.prefix), fmt::arg("url", j.url)), 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(j.dest));
  }
}

// An answer that can never give the file is asked for once: another
// length than the job's, or an encoding the launcher never asked for.
TEST_F(GameDownloadTest, AnswersThatCanNeverMatchAreNotRetried) {
  const std::string body = "asset object bytes";
  struct Case {
    std::string name;
    json answer;
    std::uint64_t size;
    std::string reason;
  };
  // body is 18 bytes. The first answer announces 18 + 100000 = 100018 and the second 5, and either
  // differs from the job's 18. An unrequested "br" encoding is refused as well. Each costs one
  // request instead of three.
  const std::vector<Case> cases = {
      {"longer than the index says", {{"body", body + std::string(100'000, 'x')}}, body.size(),
       fmt::format("the answer announces {} bytes, the file has {}", body.size() + 100'000, body.size())},
      {"shorter than the index says", {{"body", body.substr(0, 5)}}, body.size(),
       fmt::format("the answer announces 5 bytes, the file has {}", body.size())},
      {"an encoding never asked for", {{"body", body}, {"headers", {{"Content-Encoding", "br"}}}}, body.size(),
       "the answer is in the encoding \"br\", which was never asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.answer("/files/*", c.answer);
    world.clear_requests();
    DownloadJob j = job("o/object", core::sha1_hex(body), c.size);
    auto r = download_verified(client, j, settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("download of {} refused: {}", j.url, c.reason));
    EXPECT_EQ(world.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(j.dest));
    EXPECT_TRUE(part_files_under(dir.path()).empty());
  }
}

// The server stalls for 30 s and the cancel comes after 200 ms. A single request shows the cancel
// ended both the transfer and any retry pause, so the test doesn't wait out the stall.
TEST_F(GameDownloadTest, CancelEndsAStalledTransferAndThePauses) {
  world.answer("/files/*", {{"body", "slow"}, {"stallMs", 30'000}});
  core::CancelFlag cancel;
  settings.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto r = download_verified(client, job("slow.jar", core::sha1_hex("slow")), settings);
  canceller.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(world.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Batches.

TEST_F(GameDownloadTest, BatchStopsAtItsFirstFailure) {
  // Jobs after the failing one are slow, so the running window is still busy
  // when the failure ends the batch.
  std::vector<DownloadJob> jobs;
  json routes = json::array();
  for (int i = 1; i <= 100; ++i) {
    std::string body = fmt::format("file {}", i);
    std::string path = fmt::format("/files/{}.bin", i);
    json answer = {{"path", path}, {"body", body}};
    // Job 50 is refused, so its three attempts end the batch.
    if (i == 50) answer = {{"path", path}, {"status", 404}};
    // The 10-second delay keeps jobs 51 onward in flight when job 50 fails.
    if (i > 50) answer["delayMs"] = 10'000;
    routes.push_back(answer);
    jobs.push_back(DownloadJob{world.url(path), dir / fmt::format("{}.bin", i), core::sha1_hex(body), body.size(), false});
  }
  world.use({{"routes", routes}});
  // With four slots, job 50's failure can overlap at most jobs 51 to 53.
  settings.parallel = 4;

  auto r = install_game_files(jobs, client, {}, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(fmt::format("download rejected for {}: ", jobs[49].url), 0), 0u) << r.error();
  // Three requests for 50.bin, matching the default attempt count.
  EXPECT_EQ(count_requests(world, "/files/50.bin"), 3u);
  // The other three slots hold at most 51 to 53; nothing after them starts.
  for (int i = 54; i <= 100; ++i) EXPECT_EQ(count_requests(world, fmt::format("/files/{}.bin", i)), 0u) << i;
  // Which earlier jobs had finished depends on scheduling; the failed one
  // never names a file.
  EXPECT_FALSE(fs::exists(dir / "50.bin"));
}

// Sizes 10+20+30+40 give a total of 100. Every report carries the stage "installing-minecraft" and
// that total, done never goes down, and the last report reaches 100.
TEST_F(GameDownloadTest, BatchProgressAndItsFinalReport) {
  // Each file of the size its job gives (a job without a size gets a few bytes).
  auto jobs_of = [&](std::vector<std::uint64_t> sizes) {
    std::vector<DownloadJob> jobs;
    json routes = json::array();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // A job without a size still gets a 5-byte body, which adds nothing to the total.
      const std::string body(sizes[i] ? sizes[i] : 5, 'b');
      const std::string path = fmt::format("/files/{}", i);
      routes.push_back({{"path", path}, {"body", body}});
      jobs.push_back(DownloadJob{world.url(path), dir / "p" / fmt::format("{}", i), core::sha1_hex(body), sizes[i], false});
    }
    world.use({{"routes", routes}});
    return jobs;
  };

  ProgressLog progress;
  ASSERT_TRUE(install_game_files(jobs_of({10, 20, 30, 40}), client, progress.report(), settings));
  auto calls = progress.calls();
  ASSERT_FALSE(calls.empty());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].stage, "installing-minecraft");
    EXPECT_EQ(calls[i].total, 100u);
    if (i) {
      EXPECT_GE(calls[i].done, calls[i - 1].done);
    }
  }
  EXPECT_EQ(calls.back().done, 100u);

  // A batch that knows no sizes, and an empty one, report nothing.
  for (auto sizes : {std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{}}) {
    ProgressLog none;
    fs::remove_all(dir / "p");
    ASSERT_TRUE(install_game_files(jobs_of(sizes), client, none.report(), settings));
    EXPECT_TRUE(none.calls().empty());
  }
}

// A batch killed half-way leaves its transfers' temporary files; the next
// batch sweeps those of ended processes from every folder it writes into,
// asset object folders included, and nothing else.
TEST_F(GameDownloadTest, BatchSweepsLeftoversOfEndedProcessesFromItsFolders) {
  world.answer("/files/*", {{"body", "obj"}});
  const std::string sha1 = core::sha1_hex("obj");
  const fs::path objects = dir / "assets/objects";
  std::vector<DownloadJob> jobs;
  // Two quick jobs of size 3 write into objects/ab and objects/cd only, so only those folders are
  // swept.
  for (std::string sub : {"ab", "cd"}) {
    jobs.push_back(DownloadJob{world.url("/files/" + sub), objects / sub / (sub + "01"), sha1, 3, true});
  }
  // The pid comes from the support code as one whose process has ended; .part names carry a pid
  // and a hex suffix.
  const long ended = runtime_test::kEndedPid;
  const std::vector<fs::path> swept = {objects / "ab" / fmt::format("ab02.{}-0000beef.part", ended),
                                       objects / "cd" / fmt::format("cd09.{}-00c0ffee.part", ended)};
  std::vector<fs::path> kept = {objects / "ab" / "notes.part",  // not of our pattern
                                objects / "ef" / fmt::format("ef03.{}-0000beef.part", ended)};  // not written into
#ifndef _WIN32
  // The parent process is still running, so a .part file carrying its pid must survive the sweep.
  kept.push_back(objects / "ab" / fmt::format("ab04.{}-0000cafe.part", ::getppid()));  // its process still runs
#endif
  for (const auto& p : swept) write_file(p, "x");
  for (const auto& p : kept) write_file(p, "x");
  // A null progress callback is accepted.
  ASSERT_TRUE(install_game_files(jobs, client, nullptr, settings));
  for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(read(objects / "ab" / "ab01"), "obj");
}

// A batch moves its files into place unflushed and flushes them together:
// every file it wrote is handed to the flush, complete, before the batch
// reports its end; a failed flush fails the batch.
TEST_F(GameDownloadTest, BatchFlushesEveryFileItWroteBeforeItSucceeds) {
  world.answer("/files/*", {{"body", "object bytes"}});
  const std::string sha1 = core::sha1_hex("object bytes");
  std::vector<DownloadJob> jobs;
  // Six jobs spread over folders 0 and 1; 12 is the length of "object bytes".
  for (int i = 0; i < 6; ++i) jobs.push_back(job(fmt::format("{}/{}.bin", i % 2, i), sha1, 12));
  write_file(jobs[0].dest, "object bytes");  // kept, so not written again
  // Every file's progress passes the throttle, the last one's too.
  settings.progress_interval = core::Duration::zero();

  struct Case {
    std::string name;
    std::optional<std::string> flush_error;
  };
  for (const Case& c : {Case{"flush succeeds", std::nullopt}, Case{"flush fails", "failed flushing x: EIO"}}) {
    SCOPED_TRACE(c.name);
    // Jobs 1 to 5 are removed before each case, so both cases write the same five files.
    for (std::size_t i = 1; i < jobs.size(); ++i) fs::remove(jobs[i].dest);
    std::mutex mu;
    std::vector<std::string> events;
    std::set<fs::path> flushed;
    // mu guards events and flushed in case the hooks run on worker threads. The hook checks that
    // each file is complete when it is handed over.
    settings.flush = [&](const std::vector<fs::path>& files) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      events.push_back("flush");
      for (const auto& f : files) {
        EXPECT_EQ(read(f), "object bytes") << f;
        flushed.insert(f);
      }
      if (c.flush_error) return std::unexpected(*c.flush_error);
      return {};
    };
    ProgressReport progress = [&](std::string_view, std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mu);
      // done equal to total marks the final report.
      if (done == total) events.push_back("final report");
    };
    auto r = install_game_files(jobs, client, progress, settings);
    std::set<fs::path> written;
    for (std::size_t i = 1; i < jobs.size(); ++i) written.insert(jobs[i].dest);
    EXPECT_EQ(flushed, written);
    if (c.flush_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.flush_error);
      // When the flush fails, the batch returns its error and sends no final report.
      EXPECT_EQ(events, std::vector<std::string>{"flush"});
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(std::count(events.begin(), events.end(), "flush"), 1);
      EXPECT_EQ(events.back(), "final report");
      // The element after the only "flush" is the last element, so the flush comes right before
      // the final report.
      EXPECT_EQ(std::find(events.begin(), events.end(), "flush") + 1, events.end() - 1);
    }
  }

  // Nothing written, nothing to flush.
  int flushes = 0;
  settings.flush = [&](const std::vector<fs::path>&) -> std::expected<void, std::string> {
    ++flushes;
    return {};
  };
  // By now every dest exists with matching content, so nothing is written and the flush hook is
  // not called.
  ASSERT_TRUE(install_game_files(jobs, client, {}, settings));
  EXPECT_EQ(flushes, 0);
}

// The hook runs once per written file, before its name appears; its error
// fails the download and nothing lands under the name.
TEST_F(GameDownloadTest, BeforeMoveRunsBeforeTheFileGetsItsName) {
  world.answer("/files/*", {{"body", "object bytes"}});
  const std::string sha1 = core::sha1_hex("object bytes");
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  for (const Case& c : {Case{"hook agrees", std::nullopt}, Case{"hook refuses", "failed to remove stamp: EACCES"}}) {
    SCOPED_TRACE(c.name);
    // A quick job of size 12 with dest removed forces one write, so the hook runs once.
    DownloadJob j = job("c/object.bin", sha1, 12, true);
    fs::remove(j.dest);
    std::vector<bool> name_taken;
    // One attempt, so a refusal gives exactly one hook call.
    settings.attempts = 1;
    settings.before_move = [&]() -> std::expected<void, std::string> {
      // Records whether dest already existed when the hook ran; the expected record is a single
      // false.
      name_taken.push_back(fs::exists(j.dest));
      if (c.refusal) return std::unexpected(*c.refusal);
      return {};
    };
    auto r = download_verified(client, j, settings);
    EXPECT_EQ(name_taken, std::vector<bool>{false});
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refusal);
      EXPECT_FALSE(fs::exists(j.dest));
      EXPECT_TRUE(part_files_under(dir.path()).empty());
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read(j.dest), "object bytes");
      // A kept file is not written, so the hook stays quiet.
      ASSERT_TRUE(download_verified(client, j, settings));
      EXPECT_EQ(name_taken.size(), 1u);
    }
  }
}

// Two files in different folders flush together. For a missing folder, the error names the folder
// outside Windows and the file on Windows.
TEST_F(GameDownloadTest, FlushToDiskNamesWhatItCouldNotFlush) {
  write_file(dir / "a" / "one.bin", "1");
  write_file(dir / "b" / "two.bin", "2");
  EXPECT_TRUE(core::flush_files_to_disk({dir / "a" / "one.bin", dir / "b" / "two.bin"}));
  const fs::path gone = dir / "gone";
  auto r = core::flush_files_to_disk({gone / "three.bin"});
  ASSERT_FALSE(r);
#ifdef _WIN32
  const fs::path named = gone / "three.bin";  // each file is flushed on its own
#else
  const fs::path named = gone;  // a whole file system at once, through the folder
#endif
  EXPECT_EQ(r.error().rfind(fmt::format("failed flushing {}: ", core::path_utf8(named)), 0), 0u) << r.error();
}

// ---------------------------------------------------------------------------
// Digest side files and one-document downloads.

TEST_F(GameDownloadTest, Sha1SideFiles) {
  const std::string digest = core::sha1_hex("jar");
  struct Case {
    std::string name;
    json answer;
    std::optional<std::string> result;  // none: the "does not contain" error
  };
  // The first token is taken as the digest, with white space trimmed and case kept. Fewer than 40
  // hex digits, or a page of other text, gives the "does not contain a sha1" error.
  const std::vector<Case> cases = {
      {"bare digest", {{"body", digest}}, digest},
      {"digest, blanks and a file name", {{"body", digest + "  loader-1.0.jar\n"}}, digest},
      {"surrounding white space, upper case kept", {{"body", "\n " + upper(digest) + "\r\n"}}, upper(digest)},
      {"39 digits", {{"body", digest.substr(0, 39)}}, std::nullopt},
      {"an HTML page", {{"body", "<html><body>Not here</body></html>"}}, std::nullopt},
  };
  const std::string url = world.url("/files/loader.jar");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.answer("/files/loader.jar.sha1", c.answer);
    auto r = fetch_sha1_sidecar(client, url, settings);
    if (c.result) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), url + ".sha1 does not contain a sha1");
    }
  }
  world.answer("/files/loader.jar.sha1", {{"status", 404}});
  auto missing = fetch_sha1_sidecar(client, url, settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind(fmt::format("download rejected for {}.sha1: ", url), 0), 0u);
  // Every fetch, the 404 included, is a single request: the cases plus one.
  EXPECT_EQ(count_requests(world, "/files/loader.jar.sha1"), cases.size() + 1);  // no retries
}

// The stored index has other content and so another digest, so it is downloaded again. The
// returned text and the file both equal the served document.
TEST_F(GameDownloadTest, DownloadAndReadRehashesTheStoredDocument) {
  const std::string doc = R"({"objects":{}})";
  world.answer("/files/*", {{"body", doc}});
  const fs::path dest = dir / "indexes" / "17.json";
  write_file(dest, R"({"objects":{"stale":1}})");
  auto r = download_and_read(client, world.url("/files/17.json"), core::sha1_hex(doc), dest, settings);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, doc);
  EXPECT_EQ(read(dest), doc);
}

}  // namespace
}  // namespace launch
