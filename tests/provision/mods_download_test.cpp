/*
 * Exercises the download of one mod item: how sources are built from a manifest entry, how a body
 * is verified and written through a part file, and when a failure is retried, passed to the
 * fallback, or ended at once. DownloadFixture serves one 5003-byte file from the local world and
 * calls download_mod_item. It records retry notices, byte progress and the last error, while
 * RecordingClock captures the backoff sleeps instead of waiting them out. FailingDisk swaps in
 * part files that fail at a chosen step. LinkWatch carries the silent-server judgement across
 * sources and items.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "core/path_text.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/test_world.hpp"
#include "mods_test_support.hpp"
#include "provision/mod_download.hpp"
#include "time_scale.hpp"

namespace provision {
namespace {

using namespace std::chrono_literals;
using testing::RecordingClock;

// A source gets the token only when its address equals the base, or continues it with "/", after
// the base's trailing slashes are dropped. Empty strings count as absent, a url beats a path, and
// a path without a leading slash is glued on as it is.
TEST(ModSources, OrderAddressesAndToken) {
  struct Case {
    std::string name;
    std::optional<std::string> url, path, fallback;
    std::string base;
    std::vector<ModSource> expected;
  };
  const std::string base = "https://api.example/v1";
  const std::vector<Case> cases = {
      {"url under the base", base + "/files/a", std::nullopt, std::nullopt, base + "//",
       {{base + "/files/a", "primary", true}}},
      {"the base itself", base, std::nullopt, std::nullopt, base, {{base, "primary", true}}},
      {"empty url falls back to path", "", "/files/a", std::nullopt, base + "/",
       {{base + "/files/a", "primary", true}}},
      {"url wins over path", "https://cdn.example/a", "/files/a", std::nullopt, base,
       {{"https://cdn.example/a", "primary", false}}},
      {"base followed by more letters", base + "x/a", std::nullopt, std::nullopt, base,
       {{base + "x/a", "primary", false}}},
      {"path without slash glues on", std::nullopt, "files/a", std::nullopt, base,
       {{base + "files/a", "primary", false}}},
      {"fallback only", std::nullopt, "", "https://mirror.example/a", base,
       {{"https://mirror.example/a", "fallback", false}}},
      {"both, fallback under the base", std::nullopt, "/a", base + "/b", base,
       {{base + "/a", "primary", true}, {base + "/b", "fallback", true}}},
      {"empty base never gets the token", std::nullopt, "/a", "/b", "", {{"/a", "primary", false}, {"/b", "fallback", false}}},
      {"other letter case is another address", "HTTPS://API.EXAMPLE/v1/a", std::nullopt, std::nullopt, base,
       {{"HTTPS://API.EXAMPLE/v1/a", "primary", false}}},
      {"nothing", std::nullopt, std::nullopt, "", base, {}},
  };
  for (const auto& c : cases) {
    ManifestMod m;
    m.url = c.url;
    m.path = c.path;
    m.fallback_url = c.fallback;
    EXPECT_EQ(mod_item_sources(m, c.base), c.expected) << c.name;
  }
}

// same_hex_digest ignores letter case but not spaces, and an empty digest never matches.
TEST(ModDigest, FileDigestAndComparison) {
  ScratchDir dir;
  testing::write_text(dir / "f", "abc");
  EXPECT_EQ(sha256_file_hex(dir / "f"), core::sha256_hex("abc"));
  auto missing = sha256_file_hex(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to read " + (dir / "none").string() + ": No such file or directory");

  EXPECT_TRUE(core::same_hex_digest("ab12", "AB12"));
  EXPECT_FALSE(core::same_hex_digest("ab12", " ab12"));
  EXPECT_FALSE(core::same_hex_digest("ab12", ""));
}

// One pack file served by the local world, downloaded into a scratch folder.
struct DownloadFixture {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend{world};
  ScratchDir dir;
  RecordingClock clock;
  ModDownloadSettings settings = testing::fast_settings(clock);
  core::HttpClient client;
  // 5000 bytes plus "end" make 5003, the length quoted in the refusal messages below.
  std::string content = std::string(5000, 'm') + "end";
  std::string name = backend.serve("mod-a.jar", content);
  // The entry carries only the content's digest and size; each test passes its own sources to run.
  ManifestMod entry = [&] {
    ManifestMod m;
    m.sha256 = core::sha256_hex(content);
    m.size_bytes = content.size();
    return m;
  }();
  std::filesystem::path dest = dir / "dest.jar";

  std::string backend_url() const { return world.url(std::string(fakeworld::ModsBackend::kFilesPrefix) + name); }
  // The same server under another host name: an outside mirror.
  std::string mirror_url() const {
    return "http://localhost:" + std::to_string(world.port()) + std::string(fakeworld::ModsBackend::kMirrorPrefix) + name;
  }

  struct Notice {
    std::string code, label;
    std::uint32_t attempt;
    bool operator==(const Notice&) const = default;
  };
  std::vector<Notice> notices;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;

  // Set only when a run fails and never cleared.
  std::optional<ModItemError> error;  // of the last run

  // A success yields the label of the source that delivered. A failure stores the whole
  // ModItemError in error and returns only its text. watch stays null unless a test needs the link
  // judgement.
  std::expected<std::string, std::string> run(const std::vector<ModSource>& sources, LinkWatch* watch = nullptr) {
    auto got = download_mod_item(
        client, entry, sources, dest, "player-token",
        [&](std::string_view code, std::string_view label, std::uint32_t attempt) {
          notices.push_back({std::string(code), std::string(label), attempt});
        },
        [&](std::uint64_t received, std::uint64_t expected) { bytes.emplace_back(received, expected); }, settings,
        watch);
    if (got) return *got;
    error = got.error();
    return std::unexpected(got.error().text);
  }
};

TEST(ModDownload, PrimaryDeliversVerifiedFile) {
  DownloadFixture f;
  auto label = f.run({{f.backend_url(), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "primary");
  EXPECT_EQ(testing::read_text(f.dest), f.content);
  // Only dest.jar remains, so no part file is left beside it.
  EXPECT_EQ(testing::file_names(f.dir.path()), (std::vector<std::string>{"dest.jar"}));
  ASSERT_FALSE(f.bytes.empty());
  const std::uint64_t n = f.content.size();
  // The last progress notice gives the full size as both the received and the expected count.
  EXPECT_EQ(f.bytes.back(), std::make_pair(n, n));
  EXPECT_EQ(f.world.requests().at(0).header("Authorization"), "Bearer player-token");
  EXPECT_TRUE(f.notices.empty());
}

TEST(ModDownload, UpperCaseManifestDigestMatches) {
  DownloadFixture f;
  for (auto& c : f.entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto label = f.run({{f.backend_url(), "primary", true}});
  EXPECT_TRUE(label) << label.error();
}

TEST(ModDownload, NoSourceMakesNoRequest) {
  DownloadFixture f;
  auto label = f.run({});
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), "modsync:no_source:" + mod_cache_file_name(f.entry));
  EXPECT_EQ(f.error->kind, ModItemFailure::NoSource);
  EXPECT_TRUE(f.world.requests().empty());
}

// The body is streamed without a length, so the expected total comes from the entry. With 0, the
// final total becomes the received 5003. With 9000, it stays 9000 while only 5003 bytes arrive.
TEST(ModDownload, WithoutLengthTheEntrySizeIsTheTotal) {
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{9000}}) {
    DownloadFixture f;
    f.backend.stream_file(f.name, 3, 5ms);
    f.entry.size_bytes = size;
    auto label = f.run({{f.backend_url(), "primary", true}});
    ASSERT_TRUE(label) << label.error();
    ASSERT_GE(f.bytes.size(), 2u);
    EXPECT_EQ(f.bytes.front().second, size);
    const std::uint64_t n = f.content.size();
    EXPECT_EQ(f.bytes.back(), std::make_pair(n, std::max(n, size)));
  }
}

TEST(ModDownload, ByteNoticesAreThrottled) {
  DownloadFixture f;
  // Time stands still: after the first chunk only the final notice passes.
  core::ManualClock frozen;
  f.settings.download.clock = &frozen;
  f.backend.stream_file(f.name, 8, 5ms);
  auto label = f.run({{f.backend_url(), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  ASSERT_EQ(f.bytes.size(), 2u);
  EXPECT_LT(f.bytes[0].first, f.content.size());
  EXPECT_EQ(f.bytes[1].first, f.content.size());
}

TEST(ModDownload, RetriesThenFallsBackToTheMirrorWithoutToken) {
  DownloadFixture f;
  // Three scripted failures use up the primary's three attempts, and the 404 is retried like the
  // 500. Retry notices number the attempts 2 and 3, and the switch to the fallback carries 0.
  f.backend.fail_file(f.name, {404, 500, 0});
  auto label = f.run({{f.backend_url(), "primary", true}, {f.mirror_url(), "fallback", false}});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "fallback");
  using N = DownloadFixture::Notice;
  EXPECT_EQ(f.notices, (std::vector<N>{{"retrying", "primary", 2}, {"retrying", "primary", 3}, {"fallback", "fallback", 0}}));
  // 2 s and 4 s between the primary's attempts, none before the fallback.
  EXPECT_EQ(f.clock.sleeps(), (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
  auto requests = f.world.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].header("Authorization"), "Bearer player-token");
  // The mirror address uses another host name, and the token is not sent there.
  EXPECT_EQ(requests[3].header("Host"), "localhost:" + std::to_string(f.world.port()));
  EXPECT_FALSE(requests[3].header("Authorization"));
  EXPECT_EQ(testing::read_text(f.dest), f.content);
}

TEST(ModDownload, RedirectToAnotherHostDropsTheToken) {
  DownloadFixture f;
  // A route that answers 302 with the mirror as its Location.
  f.world.use({{"routes",
                {{{"path", "/v1/modpack/files/moved"}, {"status", 302}, {"headers", {{"Location", f.mirror_url()}}}}}}});
  auto label = f.run({{f.world.url("/v1/modpack/files/moved"), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  auto requests = f.world.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(ModDownload, MismatchOnEverySourceLeavesDestinationAlone) {
  DownloadFixture f;
  testing::write_text(f.dest, "the player's old file");
  // Of the entry's size, so only the digest can tell.
  std::string tampered = f.content;
  tampered[0] = 'T';
  f.backend.replace_content(f.name, tampered);
  auto label = f.run({{f.backend_url(), "primary", true}, {f.mirror_url(), "fallback", false}});
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), "modsync:all_sources_failed:" + mod_cache_file_name(f.entry));
  EXPECT_EQ(f.error->kind, ModItemFailure::AllSourcesFailed);
  // Each source gets three attempts, so two sources make six requests and two rounds of 2 s and 4
  // s backoff.
  EXPECT_EQ(f.world.requests().size(), 6u);
  EXPECT_EQ(testing::read_text(f.dest), "the player's old file");
  EXPECT_EQ(testing::file_names(f.dir.path()), (std::vector<std::string>{"dest.jar"}));
  EXPECT_EQ(f.clock.sleeps(), (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 2000ms, 4000ms}));
}

TEST(ModDownload, InterruptedBodyIsRetriedAndLeavesNoPartFile) {
  DownloadFixture f;
  // Only the first request fails; the retry succeeds.
  f.backend.fail_file(f.name, {0});
  auto label = f.run({{f.backend_url(), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(f.world.requests().size(), 2u);
  EXPECT_EQ(testing::file_names(f.dir.path()), (std::vector<std::string>{"dest.jar"}));
}

// A ".part" file that takes `room` bytes, then fails as the disk would; the
// step and the error code are the test's. Counts what it was given.
struct FailingDisk {
  enum class Step { Create, Write, Finish };
  Step step = Step::Write;
  std::error_code code = std::make_error_code(std::errc::no_space_on_device);
  std::uint64_t room = 1000;
  // Shared because factory copies the disk into every part file: all copies update one counter,
  // which the test reads afterwards.
  std::shared_ptr<std::atomic<std::uint64_t>> largest = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::function<std::unique_ptr<PartFile>()> factory() const;
};

class FailingPartFile final : public PartFile {
 public:
  // Forwards every call to a real part file, except at the step chosen to fail.
  explicit FailingPartFile(FailingDisk disk) : disk_(std::move(disk)), real_(make_part_file()) {}
  std::error_code create(const std::filesystem::path& path) override {
    if (disk_.step == FailingDisk::Step::Create) return disk_.code;
    return real_->create(path);
  }
  std::error_code write(std::string_view bytes) override {
    // Refuses a write that would take this file past room bytes. Earlier writes reached the real
    // file; the refused bytes are neither counted nor written.
    if (disk_.step == FailingDisk::Step::Write && written_ + bytes.size() > disk_.room) return disk_.code;
    written_ += bytes.size();
    if (written_ > disk_.largest->load()) disk_.largest->store(written_);
    return real_->write(bytes);
  }
  std::error_code finish(bool flush) override {
    // The real finish runs first, so an injected Finish failure comes only after it has succeeded.
    if (auto ec = real_->finish(flush)) return ec;
    return disk_.step == FailingDisk::Step::Finish ? disk_.code : std::error_code{};
  }

 private:
  FailingDisk disk_;
  std::unique_ptr<PartFile> real_;
  std::uint64_t written_ = 0;
};

std::function<std::unique_ptr<PartFile>()> FailingDisk::factory() const {
  // Copies the disk by value; only largest stays shared between the copies.
  return [self = *this] { return std::make_unique<FailingPartFile>(self); };
}

// The player's disk refusing the file is no fault of the link: no retry, no
// fallback, and the error names the folder and says whether the disk is full.
TEST(ModDownload, DiskFailureIsNeitherRetriedNorTheNetwork) {
  using Step = FailingDisk::Step;
  struct Case {
    const char* name;
    Step step;
    std::errc code;
    bool full;
  };
  const std::vector<Case> cases = {
      {"full while writing", Step::Write, std::errc::no_space_on_device, true},
      {"full on the last flush", Step::Finish, std::errc::no_space_on_device, true},
      {"no room for a new file", Step::Create, std::errc::no_space_on_device, true},
      {"read-only folder", Step::Create, std::errc::read_only_file_system, false},
      {"file too large", Step::Write, std::errc::file_too_large, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    testing::write_text(f.dest, "the player's old file");
    FailingDisk disk;
    disk.step = c.step;
    disk.code = std::make_error_code(c.code);
    f.settings.download.part_files = disk.factory();
    LinkWatch watch;
    auto label = f.run({{f.backend_url(), "primary", true}, {f.mirror_url(), "fallback", false}}, &watch);
    ASSERT_FALSE(label);
    const std::string folder = core::path_utf8(f.dir.path());
    EXPECT_EQ(f.error->kind, ModItemFailure::Disk);
    EXPECT_EQ(f.error->folder, f.dir.path());
    EXPECT_EQ(f.error->disk_error, std::make_error_code(c.code));
    // In these rows, is_disk_full is true only for no_space_on_device. That choice selects the
    // short disk_full text; any other code gives disk_write with the folder and the system's
    // message.
    EXPECT_EQ(is_disk_full(f.error->disk_error), c.full);
    EXPECT_EQ(label.error(), c.full ? "modsync:disk_full:" + folder
                                    : "modsync:disk_write:" + folder + ": " + std::make_error_code(c.code).message());
    // One request, no sleep and no notice: a disk error ends the item without any retry or
    // fallback.
    EXPECT_EQ(f.world.requests().size(), 1u);
    EXPECT_TRUE(f.clock.sleeps().empty());
    EXPECT_TRUE(f.notices.empty());
    EXPECT_EQ(testing::read_text(f.dest), "the player's old file");
    EXPECT_EQ(testing::file_names(f.dir.path()), (std::vector<std::string>{"dest.jar"}));
  }
}

// A body is held to the entry's size or, without one, to the ceiling. An
// answer that can never give the entry (announced longer or shorter, in an
// encoding never asked for, or running past the bound) ends that source at
// once: it is asked once, not three times, and nothing past the bound
// reaches the disk.
TEST(ModDownload, AnswersThatCanNeverMatchAreNotRetried) {
  // 4 << 20 is 4194304 bytes, the ceiling quoted in the first row; /large answers with one byte
  // more, 4194305.
  constexpr std::uint64_t kCeiling = 4 << 20;
  struct Case {
    const char* name;
    std::uint64_t size_bytes;  // 0: the entry gives none
    std::string route;         // "" for the served file
    std::string error;         // the start of the reason, after "download of <name> via primary "
  };
  const std::vector<Case> cases = {
      {"endless body, no size in the manifest", 0, "/endless", "stopped: the answer from {url} is larger than 4194304 bytes"},
      {"endless body, size in the manifest", 4000, "/endless", "stopped: the answer from {url} is larger than 4000 bytes"},
      {"announced length past the ceiling", 0, "/large", "refused: the answer announces 4194305 bytes, more than"},
      {"announced length other than the entry's", 4000, "", "refused: the answer announces 5003 bytes, the file has 4000"},
      {"announced length shorter than the entry's", 6000, "", "refused: the answer announces 5003 bytes, the file has 6000"},
      {"an encoding never asked for", 5003, "/gzipped", "refused: the answer is in the encoding \"gzip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    f.settings.download.max_bytes = kCeiling;
    f.entry.size_bytes = c.size_bytes;
    // With room at the largest value, this disk never refuses; it only records the largest file
    // written, which is checked against the bound below.
    FailingDisk counting;
    counting.room = std::numeric_limits<std::uint64_t>::max();
    f.settings.download.part_files = counting.factory();
    f.world.handle("GET", "/endless", [](const httplib::Request&, httplib::Response& res) {
      // Each call writes another 16 KiB chunk with no length announced, so only the download's own
      // bound can end the body.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        const std::string chunk(16 * 1024, 'e');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    f.world.handle("GET", "/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kCeiling + 1, 'l'), "application/octet-stream");
    });
    f.world.handle("GET", "/gzipped", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(f.content, "application/octet-stream");
    });
    const std::string url = c.route.empty() ? f.backend_url() : f.world.url(c.route);
    LinkWatch watch;
    auto label = f.run({{url, "primary", true}}, &watch);
    ASSERT_FALSE(label);
    EXPECT_LE(counting.largest->load(), c.size_bytes ? c.size_bytes : kCeiling);
    EXPECT_EQ(f.error->kind, ModItemFailure::AllSourcesFailed);
    // {url} in a row's text is replaced with the address asked, and the reason must start with the
    // whole message.
    const std::string start = fmt::format("download of {} via primary {}", mod_cache_file_name(f.entry),
                                          fmt::format(fmt::runtime(c.error), fmt::arg("url", url)));
    EXPECT_EQ(f.error->reason.rfind(start, 0), 0u) << f.error->reason;
    EXPECT_EQ(f.world.requests().size(), 1u);
    EXPECT_TRUE(f.clock.sleeps().empty());
    EXPECT_TRUE(f.notices.empty());
    // The folder stays empty, with no part file left; dest was never written in these cases.
    EXPECT_EQ(testing::file_names(f.dir.path()), std::vector<std::string>{});
  }
}

// A server that gives no answer is remembered for the run: the first item
// waits for it once and goes to its fallback at once, and later items ask
// the fallback first, so the silent server costs one wait, not one per item.
TEST(ModDownload, ASilentPrimaryCostsOneWaitPerRun) {
  DownloadFixture f;
  // A short answer timeout against a route that delays 600000 ms makes the primary silent.
  f.settings.answer_timeout = test_time::scaled(std::chrono::milliseconds(200));
  const std::string silent_path = "/v1/modpack/files/silent";
  f.world.use({{"routes", {{{"path", silent_path + "*"}, {"delayMs", 600000}}}}});
  LinkWatch watch;
  for (int item = 0; item < 4; ++item) {
    SCOPED_TRACE(item);
    f.notices.clear();
    std::filesystem::remove(f.dest);
    // begin_item starts a new item on the shared watch; the silent judgement carries over from
    // earlier items.
    watch.begin_item();
    auto label = f.run({{f.world.url(silent_path + std::to_string(item)), "primary", true}, {f.mirror_url(), "fallback", false}},
                       &watch);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, "fallback");
    EXPECT_EQ(testing::read_text(f.dest), f.content);
  }
  std::size_t silent_asked = 0;
  for (const auto& r : f.world.requests()) silent_asked += r.path.starts_with(silent_path) ? 1 : 0;
  // Four items but one silent request: the first item waits once, and later items go straight to
  // the mirror, giving 1 + 4 = 5 requests in all.
  EXPECT_EQ(silent_asked, 1u);
  EXPECT_EQ(f.world.requests().size(), 5u);
  EXPECT_TRUE(f.clock.sleeps().empty()) << "no pause before the fallback";
}

// The dead-link judgement: attempts in a row without an answer, shared by
// sources and items; one item alone never makes the link dead, an answer
// clears the doubt, and a kind of source not yet tried in the stretch still
// gets its try.
TEST(ModLinkWatch, CountsSilentAttemptsAcrossSourcesAndItems) {
  const ModSource fallback{"http://b/x", "fallback", false};
  const std::vector<ModSource> none;
  const std::vector<ModSource> with_fallback = {fallback};

  // Trace: three silent primaries, then the fallback's single try make 4, but all within one item,
  // so the link is not dead. The next item's silent primary makes 5 across two items, and the link
  // is then dead for any sources.
  LinkWatch watch;  // dead after 4
  watch.begin_item();
  EXPECT_EQ(watch.attempts(3), 3u);
  for (int i = 0; i < 3; ++i) watch.record("primary", false);
  EXPECT_FALSE(watch.dead(with_fallback));
  // After three silent primaries, the fallback is allowed one attempt instead of the three asked
  // for.
  EXPECT_EQ(watch.attempts(3), 1u);  // the fallback of a silent item: one try
  watch.record("fallback", false);
  EXPECT_FALSE(watch.dead(none)) << "one item alone, however silent, is no dead link";
  watch.begin_item();
  watch.record("primary", false);
  EXPECT_TRUE(watch.dead(with_fallback));
  EXPECT_TRUE(watch.dead(none));

  LinkWatch other;
  other.begin_item();
  for (int i = 0; i < 3; ++i) other.record("primary", false);
  other.begin_item();
  other.record("primary", false);
  // Four silent attempts over two items, but all from the primary. The untried fallback still gets
  // its turn, and only once it is silent too is the link dead.
  EXPECT_FALSE(other.dead(with_fallback)) << "no fallback was tried yet";
  other.record("fallback", false);
  EXPECT_TRUE(other.dead(none));

  LinkWatch answered;
  answered.begin_item();
  for (int i = 0; i < 3; ++i) answered.record("primary", false);
  // An answer clears the count: attempts is back to the full 3, and the next three silences alone
  // do not reach 4.
  answered.record("fallback", true);
  EXPECT_EQ(answered.attempts(3), 3u);
  answered.begin_item();
  for (int i = 0; i < 3; ++i) answered.record("primary", false);
  EXPECT_FALSE(answered.dead(none));
}

}  // namespace
}  // namespace provision
