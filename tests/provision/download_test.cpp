#include "provision/download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/test_world.hpp"
#include "misbehaving_peer.hpp"
#include "provision/mods_test_support.hpp"
#include "provision/runtime_test_support.hpp"
#include "skip_reasons.hpp"
#include "time_scale.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::DigestAlgorithm;
using fakeworld::TestWorld;
using nlohmann::json;
using provision::DownloadSettings;
using provision::ExpectedDigest;
using runtime_test::write_file;

std::string read(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

std::vector<fs::path> part_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".part") out.push_back(e.path());
  return out;
}

std::size_t log_lines_containing(const std::string& text) {
  auto tail = core::log_tail_snapshot();
  return static_cast<std::size_t>(
      std::count_if(tail.begin(), tail.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// ---------------------------------------------------------------------------
// Temporary names, the sweep and the progress gate.

TEST(TempDownloadPath, SameFolderPidAndEightHexDigits) {
  const fs::path dest = "/data/runtime/java/21/download.tar.gz";
  auto a = provision::temp_download_path(dest);
  auto b = provision::temp_download_path(dest);
  EXPECT_EQ(a.parent_path(), dest.parent_path());
  const std::regex form(fmt::format(R"(download\.tar\.gz\.{}-[0-9a-f]{{8}}\.part)", ::getpid()));
  EXPECT_TRUE(std::regex_match(a.filename().string(), form)) << a;
  // Two downloads of one destination never share a temporary file.
  EXPECT_NE(a, b);
  // The destination's name is kept whatever it holds.
  auto odd = provision::temp_download_path(core::utf8_path("/x/na me ü.jar"));
  EXPECT_TRUE(core::path_utf8(odd.filename()).starts_with("na me ü.jar.")) << core::path_utf8(odd);
}

// Only the launcher's own "<name>.<pid>-<8 hex>.part" files of earlier
// processes go; a player's ".part" file is none of ours.
TEST(RemoveStalePartFiles, OnlyLeftoversOfEarlierProcesses) {
  ScratchDir dir;
  write_file(dir / "outside.bin", "target");
  const std::vector<std::string> kept = {
      "a.part", "b.PART", "c.part.txt", ".part", "x.jar.12-0000BEEF.part", "x.jar.12-beef.part",
      ".12-0000beef.part", "x.jar.1a-0000beef.part", "x.jar.12_0000beef.part", "x.jar-12-0000beef.part"};
  for (const auto& name : kept) write_file(dir / "f" / name, "the player's");
  write_file(dir / "f/d.jar.12-0000beef.part/inner.jar.12-0000beef.part", "d");
  const std::string live = fmt::format("x.jar.{}-0000beef.part", ::getpid());
  const std::string crashed = fmt::format("x.jar.{}-0000beef.part", runtime_test::kEndedPid);
  write_file(dir / "f" / live, "a transfer of this process");
  write_file(dir / "f" / crashed, "left by an earlier run");
  write_file(dir / "f" / fmt::format("options.txt.{}-00c0ffee.part", runtime_test::kEndedPid), "left by an earlier run");
  test_skips::make_link(dir / "outside.bin", dir / "f" / fmt::format("link.jar.{}-0000cafe.part", runtime_test::kEndedPid));
#ifndef _WIN32
  // Another process that still runs may still be writing it.
  const std::string running = fmt::format("x.jar.{}-0000beef.part", ::getppid());
  write_file(dir / "f" / running, "a transfer of a process still running");
#endif

  provision::remove_stale_part_files(dir / "f");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "f")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  expected.push_back("d.jar.12-0000beef.part");
  expected.push_back(live);
#ifndef _WIN32
  expected.push_back(running);
#endif
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(dir / "f/d.jar.12-0000beef.part/inner.jar.12-0000beef.part"));  // not entered
  EXPECT_EQ(read(dir / "outside.bin"), "target");  // a link goes, its target stays

  provision::remove_stale_part_files(dir / "missing");  // nothing to list: no effect
}

TEST(ProgressThrottle, StepsOnAManualClock) {
  core::ManualClock clock;
  provision::ProgressThrottle throttle(100ms, clock);
  struct Step {
    std::chrono::milliseconds advance;
    bool ready;
  };
  const std::vector<Step> steps = {
      {0ms, true},    // the first call always passes
      {0ms, false},   // at once again: held back
      {99ms, false},  // 99 ms after the last pass
      {1ms, true},    // exactly the interval passes
      {50ms, false},  // held back calls do not move the mark
      {50ms, true},
      {500ms, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].advance);
    EXPECT_EQ(provision::throttle_ready(throttle), steps[i].ready);
  }
}

// ---------------------------------------------------------------------------
// Moving into place.

TEST(MoveIntoPlace, ReplacesTheDestination) {
  ScratchDir dir;
  write_file(dir / "dest.jar", "old");
  write_file(dir / "dest.jar.1-00000000.part", "new");
  ASSERT_TRUE(provision::move_into_place(dir / "dest.jar.1-00000000.part", dir / "dest.jar"));
  EXPECT_EQ(read(dir / "dest.jar"), "new");
  EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(MoveIntoPlace, RetriesUntilTheDestinationIsFree) {
  ScratchDir dir;
  core::ManualClock clock;
  DownloadSettings settings;
  settings.clock = &clock;
  // A non-empty folder under the destination's name makes every rename fail.
  write_file(dir / "dest.jar/held", "x");
  write_file(dir / "t.part", "new");

  std::optional<std::expected<void, std::string>> result;
  std::thread mover([&] { result = provision::move_into_place(dir / "t.part", dir / "dest.jar", settings); });
  const std::string second = (dir / "t.part").string() + " -> " + (dir / "dest.jar").string() + " failed (attempt 2/5)";
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(200ms);  // second attempt, still held
  for (int i = 0; i < 1000 && log_lines_containing(second) == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  fs::remove_all(dir / "dest.jar");  // the holder lets go
  clock.advance(200ms);
  mover.join();

  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(read(dir / "dest.jar"), "new");
  EXPECT_EQ(log_lines_containing((dir / "t.part").string() + " -> "), 2u);
}

TEST(MoveIntoPlace, GivesUpAfterFiveAttemptsWithTheAntivirusHint) {
  ScratchDir dir;
  DownloadSettings settings;
  settings.move_pause = 1ms;
  write_file(dir / "dest.jar/held", "previous");
  write_file(dir / "t.part", "new");

  auto r = provision::move_into_place(dir / "t.part", dir / "dest.jar", settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("failed to move {} into place: Is a directory. If you use antivirus software, try "
                                   "excluding the folder {} from real-time scanning and retry.",
                                   (dir / "dest.jar").string(), dir.path().string()));
  EXPECT_FALSE(fs::exists(dir / "t.part"));
  EXPECT_EQ(read(dir / "dest.jar/held"), "previous");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_EQ(log_lines_containing(fmt::format("{} -> {} failed (attempt {}/5): Is a directory", (dir / "t.part").string(),
                                               (dir / "dest.jar").string(), attempt)),
              1u)
        << attempt;
  }
}

// ---------------------------------------------------------------------------
// Downloads against the local world.

struct Progress {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;

  provision::DownloadProgress callback() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mu);
      calls.emplace_back(done, total);
    };
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    // A clock that never moves: only the first chunk and the final report pass the gate.
    settings.clock = &clock;
    settings.move_pause = 1ms;
    settings.retry_pause = 0ms;
    // Bodies without a length header, in chunks as they are produced.
    world.handle("GET", "/chunked/*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body = chunked_body;
      res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) {
          sink.write(body.data() + offset, std::min<std::size_t>(body.size() - offset, 4096));
        } else {
          sink.done();
        }
        return true;
      });
      (void)req;
    });
  }

  std::expected<void, std::string> download(const std::string& path, const fs::path& dest, ExpectedDigest expected,
                                            std::uint64_t size_hint = 0) {
    return provision::download_runtime_file(client, world.url(path), dest, expected, progress.callback(), size_hint,
                                            settings);
  }

  TestWorld world;
  core::HttpClient client;
  core::ManualClock clock;
  DownloadSettings settings;
  Progress progress;
  std::string chunked_body;
  ScratchDir dir;
};

TEST_F(DownloadTest, TotalsAndProgressTable) {
  struct Case {
    std::string name;
    std::string body;
    bool announce_length;
    std::uint64_t size_hint;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  };
  const std::string big(100'000, 'j');
  const std::vector<Case> cases = {
      {"announced length, no size given", big, true, 0, {{0, 100'000}, {100'000, 100'000}}},
      {"announced length, the same size given", big, true, 100'000, {{0, 100'000}, {100'000, 100'000}}},
      {"no length and no size", big, false, 0, {{0, 0}, {100'000, 100'000}}},
      {"no length, the size given", big, false, 100'000, {{0, 100'000}, {100'000, 100'000}}},
      // The digest decides; the bar shows the size the entry promised.
      {"no length, a larger size given", big, false, 200'000, {{0, 200'000}, {100'000, 200'000}}},
      {"empty body", "", true, 0, {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress.calls.clear();
    chunked_body = c.body;
    std::string path = c.announce_length ? "/files/body" : "/chunked/body";
    if (c.announce_length) world.answer("/files/body", {{"body", c.body}});
    const fs::path dest = dir / "out.bin";

    auto r = download(path, dest, {DigestAlgorithm::sha256, core::sha256_hex(c.body)}, c.size_hint);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(dest), c.body);
    EXPECT_TRUE(part_files(dir.path()).empty());

    // The first report carries the first chunk's bytes: check its total only.
    ASSERT_EQ(progress.calls.size(), c.calls.size());
    if (c.calls.size() == 2) {
      EXPECT_GT(progress.calls[0].first, 0u);
      EXPECT_EQ(progress.calls[0].second, c.calls[0].second);
    }
    EXPECT_EQ(progress.calls.back(), c.calls.back());
  }
}

TEST_F(DownloadTest, EveryChunkReportsWhenTheGateIsOpen) {
  settings.progress_interval = 0ms;
  chunked_body = std::string(50'000, 'x');
  ASSERT_TRUE(download("/chunked/b", dir / "b", {DigestAlgorithm::sha1, core::sha1_hex(chunked_body)}));
  ASSERT_GE(progress.calls.size(), 3u);
  for (std::size_t i = 1; i < progress.calls.size(); ++i) {
    EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
  }
  EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{50'000}, std::uint64_t{50'000}));
}

TEST_F(DownloadTest, DigestMatchingTable) {
  const std::string body = "java archive bytes";
  const std::string sha256 = core::sha256_hex(body);
  const std::string sha1 = core::sha1_hex(body);
  auto upper = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  };
  struct Case {
    std::string name;
    ExpectedDigest expected;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"lower-case SHA-256", {DigestAlgorithm::sha256, sha256}, true},
      {"upper-case SHA-256", {DigestAlgorithm::sha256, upper(sha256)}, true},
      {"SHA-1", {DigestAlgorithm::sha1, upper(sha1)}, true},
      {"surrounding blanks", {DigestAlgorithm::sha256, " " + sha256 + " "}, false},
      {"empty", {DigestAlgorithm::sha256, ""}, false},
      {"other content", {DigestAlgorithm::sha256, core::sha256_hex("other")}, false},
      {"SHA-1 text for a SHA-256 check", {DigestAlgorithm::sha256, sha1}, false},
  };
  world.answer("/files/a.tar.gz", {{"body", body}});
  const std::string url = world.url("/files/a.tar.gz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir / "download.tar.gz";
    write_file(dest, "previous");
    auto r = download("/files/a.tar.gz", dest, c.expected);
    EXPECT_TRUE(part_files(dir.path()).empty());
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read(dest), body);
      continue;
    }
    ASSERT_FALSE(r);
    std::string computed = c.expected.algorithm == DigestAlgorithm::sha1 ? sha1 : sha256;
    EXPECT_EQ(r.error(), fmt::format("checksum mismatch for {}: expected {}, got {}", url, c.expected.hex, computed));
    EXPECT_EQ(read(dest), "previous");
  }
}

TEST_F(DownloadTest, FailuresLeaveTheDestinationAlone) {
  struct Case {
    std::string name;
    json answer;  // null: a port nobody listens on
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"refused status", {{"status", 404}, {"body", "gone"}}, "download rejected for {url}: HTTP status client error (404 Not Found) for url ({url})"},
      {"server error", {{"status", 503}}, "download rejected for {url}: HTTP status server error (503 Service Unavailable) for url ({url})"},
      {"body cut off", {{"body", std::string(10'000, 'c')}, {"cutAfterBytes", 100}}, "download of {url} interrupted: "},
      {"closed before the head", {{"closeBeforeHead", true}}, "failed to request {url}: error sending request for url ({url})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "client.jar", "previous");
    world.answer("/files/client.jar", c.answer);
    const std::string url = world.url("/files/client.jar");
    auto r = download("/files/client.jar", dir / "client.jar", {DigestAlgorithm::sha1, core::sha1_hex("x")});
    ASSERT_FALSE(r);
    std::string prefix = fmt::format(fmt::runtime(c.error_prefix), fmt::arg("url", url));
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_EQ(read(dir / "client.jar"), "previous");
    EXPECT_TRUE(part_files(dir.path()).empty());
  }
}

TEST_F(DownloadTest, UnreachableServerAndMissingFolder) {
  TestWorld gone;
  const std::string dead = gone.url("/x");
  gone.stop();
  auto r = provision::download_runtime_file(client, dead, dir / "x", {DigestAlgorithm::sha1, ""}, nullptr, 0, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("failed to request {0}: error sending request for url ({0}) (connection refused)", dead));

  world.answer("/files/x", {{"body", "x"}});
  world.clear_requests();
  r = download("/files/x", dir / "no-such-folder" / "x", {DigestAlgorithm::sha1, core::sha1_hex("x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(world.requests().size(), 1u);  // the disk's failure: another try would not help
  EXPECT_TRUE(r.error().starts_with(fmt::format("failed to create {}.", (dir / "no-such-folder" / "x").string())))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(".part: No such file or directory")) << r.error();
}

// ---------------------------------------------------------------------------
// Attempts and resuming.

TEST(ContentRange, Parsing) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> first, last, complete;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bytes 100-999/1000", 100, 999, 1000, true},
      {"bytes 0-0/1", 0, 0, 1, true},
      {"bytes 5-9/*", 5, 9, std::nullopt, true},
      {"bytes 9-5/10", {}, {}, {}, false},     // backwards
      {"bytes 0-999/999", {}, {}, {}, false},  // past the end
      {"bytes */1000", {}, {}, {}, false},     // the form of a refusal
      {"items 0-1/2", {}, {}, {}, false},
      {"bytes 1-2", {}, {}, {}, false},
      {"bytes -1-2/3", {}, {}, {}, false},
      {"", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = provision::parse_content_range(c.value);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->first, *c.first);
    EXPECT_EQ(r->last, *c.last);
    EXPECT_EQ(r->complete, c.complete);
  }
}

// A transfer cut off is taken up where it stopped when the server answers
// the range request properly, and started over when it does not; the file
// is always checked whole.
TEST_F(DownloadTest, CutTransferIsResumedOrStartedOver) {
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string changed = body;
  changed[100'000] = '!';  // before the cut: the resumed file is neither
  const json cut = {{"body", body}, {"cutAfterBytes", 200'000}};
  struct Case {
    std::string name;
    json sequence;
    std::string expected_content;
    // The Range header of each request, "" for none.
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"range honoured", json::array({cut, {{"body", body}}}), body, {"", "bytes=200000-"}},
      {"range ignored", json::array({cut, {{"body", body}, {"ignoreRange", true}}}), body, {"", "bytes=200000-"}},
      {"another part sent",
       json::array({cut,
                    {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-299999/300000"}}}, {"body", body}},
                    {{"body", body}}}),
       body,
       {"", "bytes=200000-", ""}},
      {"range refused as unsatisfiable", json::array({cut, {{"status", 416}}, {{"body", body}}}), body,
       {"", "bytes=200000-", ""}},
      {"file changed between attempts: the digest catches it",
       json::array({cut, {{"body", changed}}, {{"body", changed}}}), changed, {"", "bytes=200000-", ""}},
      {"server error between the attempts", json::array({cut, {{"status", 503}}, {{"body", body}}}), body,
       {"", "bytes=200000-", "bytes=200000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.use({{"routes", json::array({{{"path", "/files/java.zip"}, {"sequence", c.sequence}}})}});
    world.clear_requests();
    progress.calls.clear();
    settings.progress_interval = 0ms;
    const fs::path dest = dir / "download.zip";
    auto r = download("/files/java.zip", dest, {DigestAlgorithm::sha256, core::sha256_hex(c.expected_content)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(dest), c.expected_content);
    EXPECT_TRUE(part_files(dir.path()).empty());
    std::vector<std::string> ranges;
    for (const auto& req : world.requests()) ranges.push_back(req.header("Range").value_or(""));
    EXPECT_EQ(ranges, c.ranges);
    // The bar only moves forward and ends full.
    for (std::size_t i = 1; i < progress.calls.size(); ++i) {
      EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
    }
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{300'000}, std::uint64_t{300'000}));
  }
}

// Three attempts with growing pauses; after the last nothing is left.
TEST_F(DownloadTest, EveryAttemptCutFailsAfterThreeWithPauses) {
  provision::testing::RecordingClock recording;
  settings.clock = &recording;
  settings.retry_pause = 400ms;
  world.answer("/files/java.zip", {{"body", std::string(10'000, 'c')}, {"cutAfterBytes", 100}});
  const std::string url = world.url("/files/java.zip");
  write_file(dir / "download.zip", "previous");
  auto r = download("/files/java.zip", dir / "download.zip", {DigestAlgorithm::sha256, core::sha256_hex("x")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("download of {} interrupted: ", url))) << r.error();
  EXPECT_EQ(world.requests().size(), 3u);
  EXPECT_EQ(recording.sleeps(), (std::vector<std::chrono::milliseconds>{400ms, 800ms}));
  EXPECT_EQ(read(dir / "download.zip"), "previous");
  EXPECT_TRUE(part_files(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// Bounds: a body that never ends, and one that trickles.

using misbehaving_peer::Flood;
using misbehaving_peer::serve_flood;

// A body is held to the entry's size, else to the ceiling: one that never
// ends is cut at it, and one announced longer is refused at its head. Such
// an answer can never give the file, so it is not asked for again. The disk
// never held more than the bound, and nothing is left.
TEST_F(DownloadTest, BodiesPastTheirBoundEndTheDownloadAtOnce) {
  settings.progress_interval = 0ms;  // every chunk reports what the file holds
  settings.max_bytes = 3 << 20;
  constexpr std::uint64_t kOffered = 64 << 20;
  auto endless = serve_flood(world, "/endless", Flood{.total = kOffered});
  auto announced = serve_flood(world, "/announced", Flood{.total = kOffered, .announce = kOffered});
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t size;
    std::uint64_t bound;
    std::string error;  // after "download of <url> "
    std::shared_ptr<misbehaving_peer::FloodCount> peer;
  };
  const std::vector<Case> cases = {
      {"the entry gives a size", "/endless", 100'000, 100'000, "stopped: the answer from {url} is larger than 100000 bytes",
       endless},
      {"no size: the ceiling", "/endless", 0, 3 << 20, "stopped: the answer from {url} is larger than 3145728 bytes",
       endless},
      {"announced other than the size", "/announced", 100'000, 0,
       "refused: the answer announces 67108864 bytes, the file has 100000", announced},
      {"no size, announced past the ceiling", "/announced", 0, 0,
       "refused: the answer announces 67108864 bytes, more than the 3145728 allowed", announced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress.calls.clear();
    const int asked_before = c.peer->requests.load();
    const std::uint64_t sent_before = c.peer->sent.load();
    const std::string url = world.url(c.path);

    auto r = download(c.path, dir / "java.tar.gz", {DigestAlgorithm::sha256, core::sha256_hex("x")}, c.size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("download of {} {}", url, fmt::format(fmt::runtime(c.error), fmt::arg("url", url))));
    EXPECT_EQ(c.peer->requests.load() - asked_before, 1);
    std::uint64_t most = 0;
    for (const auto& [done, total] : progress.calls) most = std::max(most, done);
    EXPECT_LE(most, c.bound);
    // What the peer got rid of: the bound, and what the sockets hold.
    EXPECT_LE(c.peer->sent.load() - sent_before, c.bound + (16 << 20));
    EXPECT_FALSE(fs::exists(dir / "java.tar.gz"));
    EXPECT_TRUE(part_files(dir.path()).empty());
  }
}

// A retry after a cut asks for the rest; a server that ignores the range
// and sends the whole file again gets the file started over in that same
// attempt, bounded by the entry's size, not by what is left of it. The
// cut is far past a tenth of the file, so no room above the size would
// hide a bound taken from the part already held.
TEST_F(DownloadTest, AWholeFileAnsweringARangeStartsTheFileOver) {
  std::string body(3'000'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  const json cut = {{"body", body}, {"cutAfterBytes", 2'500'000}};
  world.use({{"routes", json::array({{{"path", "/files/java.zip"},
                                      {"sequence", json::array({cut, {{"body", body}, {"ignoreRange", true}}})}}})}});
  settings.attempts = 2;
  auto r = download("/files/java.zip", dir / "java.zip", {DigestAlgorithm::sha256, core::sha256_hex(body)}, body.size());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(dir / "java.zip"), body);
  std::vector<std::string> ranges;
  for (const auto& req : world.requests()) ranges.push_back(req.header("Range").value_or(""));
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=2500000-"}));
  EXPECT_TRUE(part_files(dir.path()).empty());
}

// A download that trickles ends each attempt as stalled once it has taken
// far longer than its size needs, saying so. (The guard's floor is raised so
// that about 2 KB/s counts as a trickle.)
TEST_F(DownloadTest, ATrickleEndsEveryAttemptAsStalled) {
  auto trickle = serve_flood(world, "/trickle", Flood{.total = 20'000, .chunk = 100, .pause = 50ms});
  core::HttpSettings guarded_settings;
  guarded_settings.transfer_floor = 10'000'000;
  guarded_settings.transfer_grace = test_time::scaled(std::chrono::milliseconds(300));
  core::HttpClient guarded(guarded_settings);
  settings.attempts = 2;
  const std::string url = world.url("/trickle");
  auto r = provision::download_runtime_file(guarded, url, dir / "java.tar.gz",
                                            {DigestAlgorithm::sha256, core::sha256_hex("x")}, progress.callback(),
                                            20'000, settings);
  ASSERT_FALSE(r);
  const std::string cut =
      fmt::format("download of {} interrupted: request or response body error for url ({}) (stalled: ", url, url);
  EXPECT_TRUE(r.error().starts_with(cut)) << r.error();
  // The second attempt asks for the rest; the server's refusal of the range
  // makes it ask for the whole file once more.
  EXPECT_GE(trickle->requests.load(), 2);
  EXPECT_LT(trickle->sent.load(), 20'000u);
  EXPECT_TRUE(part_files(dir.path()).empty());
}

}  // namespace
