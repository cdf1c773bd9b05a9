// The update roads end to end: the local world's backend and signed feeds,
// the Linux self-updater installing into a scratch "installed program"
// folder, and a relaunch that only records.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/logger.hpp"
#include "fakeworld/update_feed.hpp"
#include "platform/events.hpp"
#include "platform/linux/self_updater_linux.hpp"
#include "platform/package_updater.hpp"
#include "provision/archive.hpp"
#include "account/credential_store.hpp"
#include "shell/fake_shell.hpp"
#include "update/app_wiring.hpp"
#include "update/apply.hpp"
#include "update/background.hpp"
#include "update/channel.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"
#include "update/reinstall.hpp"
#include "update_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using updtest::Scratch;
namespace fs = std::filesystem;

constexpr const char* kExe = "quarvelin-launcher";
constexpr const char* kStable = "/launcher/latest.json";

bool logged(std::string_view text) {
  for (const auto& line : core::log_tail_snapshot())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start());
    install_dir = scratch.dir / "installed";
    fs::create_directories(install_dir);
    put_old_program();
    scratch.write("installed/" + std::string(platform::linux_updater::kInstallMarker), "");
    config.backend.api_base_url = world.base_url() + "/";
    config.auth.active_provider = "demo";
    config.update.enabled = true;
    config.update.feed_url = world.url(kStable);
    config.update.pubkey = feed.key().public_key_base64();
    {
      auto locked = update::lock_channel_status();
      locked.value.reset();
    }
    auto rec = events;
    sink.emplace([rec](std::string name, nlohmann::ordered_json payload) {
      std::lock_guard lock(rec->mu);
      rec->sent.push_back(name + " " + payload.dump());
    });
  }

  update::UpdateContext context(std::string running = "0.3.12") {
    update::UpdateContext ctx;
    ctx.state = state;
    ctx.game = game;
    ctx.sign_in = sign_in;
    ctx.locks = locks;
    ctx.session = session;
    ctx.config = std::make_shared<const shell::AppConfig>(config);
    ctx.stored_access_token = [this](const std::string&) { return stored_token; };
    platform::linux_updater::Settings settings;
    settings.current_version = running;
    settings.install_dir = install_dir;
    settings.executable_name = kExe;
    settings.check_timeout = 2s;
    settings.download_page = "https://quarvelin.example/downloads";
    settings.seams = seams;
    settings.user_folders = user_folders;
    if (max_package) settings.max_package_bytes = *max_package;
    settings.unpack = [](const fs::path& a, const fs::path& d) { return provision::extract_java_archive(a, d, "tar.gz"); };
    ctx.new_updater = [settings] {
      return platform::linux_updater::make_builder({{"https://builtin.invalid/latest.json"}, ""}, settings);
    };
    ctx.stop_tunnel = [this] { tunnel_stops++; };
    ctx.relaunch = [this]() -> std::expected<void, std::string> {
      relaunches++;
      if (relaunch_error) return std::unexpected(*relaunch_error);
      return {};
    };
    ctx.timings.startup_limit = 300ms;
    ctx.timings.post_game_delay = 10ms;
    return ctx;
  }

  void put_old_program() {
    const fs::path exe = scratch.write("installed/" + std::string(kExe), "old program");
    fs::permissions(exe, fs::perms::owner_all);
  }
  void sign_in_session() { session->set_session_tokens({"player-token", std::nullopt, std::nullopt, std::nullopt, "P"}); }
  // Packed as the package command packs it: one folder, named like the program.
  void publish(const std::string& version) {
    feed.publish(kStable, version, updtest::make_package(scratch, kExe, "program " + version, true),
                 "notes of " + version);
  }
  std::string installed() const { return updtest::read(install_dir / kExe); }
  // Names beside the program folder other than the folder and the packages.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch.dir))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(events->mu);
    return events->sent;
  }
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : world.requests()) n += r.path == path;
    return n;
  }

  Scratch scratch;
  fakeworld::World world;
  fakeworld::UpdateFeed feed{world};
  fs::path install_dir;
  shell::AppConfig config;
  std::shared_ptr<update::UpdateState> state = std::make_shared<update::UpdateState>();
  std::shared_ptr<launch::GameState> game = std::make_shared<launch::GameState>();
  std::shared_ptr<account::SignInState> sign_in = std::make_shared<account::SignInState>();
  std::shared_ptr<provision::SetupLocks> locks = std::make_shared<provision::SetupLocks>();
  std::shared_ptr<account::SessionState> session = std::make_shared<account::SessionState>();
  std::optional<std::string> stored_token;
  std::atomic<int> tunnel_stops{0}, relaunches{0};
  std::optional<std::string> relaunch_error;
  platform::linux_updater::SwapSeams seams;
  std::vector<fs::path> user_folders;
  std::optional<std::uint64_t> max_package;
  struct Events {
    std::mutex mu;
    std::vector<std::string> sent;
  };
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::optional<platform::ScopedEventSink> sink;
};

// --- feed resolution ---

// Records the endpoint list the resolution hands to the self-updater.
struct RecordingBuilder : platform::SelfUpdaterBuilder {
  std::shared_ptr<std::vector<std::string>> seen;
  explicit RecordingBuilder(std::shared_ptr<std::vector<std::string>> s) : seen(std::move(s)) {}
  std::expected<void, std::string> set_endpoints(std::vector<std::string> urls) override {
    *seen = std::move(urls);
    return {};
  }
  void set_pubkey(std::string) override {}
  void set_version_rule(platform::VersionRule) override {}
  std::expected<std::unique_ptr<platform::SelfUpdater>, std::string> build() override {
    return std::unexpected("recorded only");
  }
};

TEST_F(UpdateFlow, FeedResolutionChoosesTheChannel) {
  config.update.fallback_feed_urls = {"https://mirror.example/latest.json"};
  const std::string stable = world.url(kStable);
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<std::string> stored;
    std::string backend_channel, beta_url;
    std::vector<std::string> endpoints;
    std::string channel, log;
  };
  const Case cases[] = {
      {"signed out", false, std::nullopt, "beta", "https://beta.example/feed.json",
       {stable, "https://mirror.example/latest.json"}, "stable",
       "update-feed unavailable (no signed-in session); using stable"},
      {"beta from the session", true, std::nullopt, "beta", "https://beta.example/feed.json",
       {"https://beta.example/feed.json", stable, "https://mirror.example/latest.json"}, "beta", ""},
      {"beta from the stored tokens", false, "stored-token", "beta", "https://beta.example/feed.json",
       {"https://beta.example/feed.json", stable, "https://mirror.example/latest.json"}, "beta", ""},
      {"beta over http", true, std::nullopt, "beta", "http://beta.example/feed.json",
       {stable, "https://mirror.example/latest.json"}, "stable",
       "update-feed url must be https: http://beta.example/feed.json"},
      {"Beta is not beta", true, std::nullopt, "Beta", "https://beta.example/feed.json",
       {stable, "https://mirror.example/latest.json"}, "stable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session->clear_session();
    if (c.signed_in) sign_in_session();
    stored_token = c.stored;
    fakeworld::ChannelRecord record;
    record.channel = c.backend_channel;
    record.beta_feed_url = c.beta_url;
    feed.set_channel(record);
    auto seen = std::make_shared<std::vector<std::string>>();
    auto ctx = context();
    ctx.new_updater = [seen] { return std::make_unique<RecordingBuilder>(seen); };
    core::log_tail_snapshot();
    auto r = update::resolve_feed_and_check(ctx, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to build updater: recorded only");
    EXPECT_EQ(*seen, c.endpoints);
    auto status = update::channel_status_or_default();
    EXPECT_EQ(status.channel, c.channel);
    EXPECT_EQ(status.feed_url, c.endpoints.front());
    EXPECT_TRUE(status.last_check_at.has_value());
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
    EXPECT_EQ(sent().back(), "update-channel " + update::serialize_channel_status(status).dump());
  }
  // The base address ended in "/": one slash before the path, token sent.
  bool asked = false;
  for (const auto& r : world.requests())
    if (r.target == "/v1/launcher/update-feed") asked |= r.header("Authorization") == "Bearer player-token";
  EXPECT_TRUE(asked);
}

// The launcher's own wiring, not a test's lambda: a player signed in on an
// earlier run is on the beta channel before the page restores the session.
TEST_F(UpdateFlow, TheLaunchersWiringAsksWithTheStoredTokens) {
  shelltest::FakeShell shell;
  shell::App app{.shell = shell, .autostart = nullptr, .context = nullptr, .state = {}, .tray_available = {false}};
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  app.state.manage<platform::CredentialStore>(store);
  ASSERT_TRUE(account::store_tokens({store.get(), shell::kIdentifier, std::nullopt}, "demo",
                                    {"stored-token", std::nullopt, std::nullopt, std::nullopt, "P"}));
  fakeworld::ChannelRecord record;
  record.channel = "beta";
  record.beta_feed_url = "https://beta.example/feed.json";
  feed.set_channel(record);
  publish("0.4.0");

  auto ctx = update::update_context(app);
  (void)update::resolve_feed_and_check(ctx, config);
  EXPECT_EQ(update::channel_status_or_default().channel, "beta");
  std::vector<std::string> sent_tokens;
  for (const auto& r : world.requests())
    if (r.path == "/v1/launcher/update-feed") sent_tokens.push_back(std::string(r.header("Authorization").value_or("")));
  EXPECT_EQ(sent_tokens, std::vector<std::string>{"Bearer stored-token"});
  EXPECT_EQ(ctx.stored_access_token("another-provider"), std::nullopt);
}

TEST_F(UpdateFlow, InvalidConfiguredFeedFailsBeforeAnythingIsAsked) {
  config.update.feed_url = "";
  sign_in_session();
  auto r = update::resolve_feed_and_check(context(), config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid update feed url : ")) << r.error();
  EXPECT_TRUE(world.requests().empty());
  EXPECT_EQ(update::lock_channel_status().value, std::nullopt);
  EXPECT_TRUE(sent().empty());
}

TEST_F(UpdateFlow, OnlyAHigherVersionIsOffered) {
  for (const char* offered : {"0.3.12", "0.3.9"}) {
    publish(offered);
    auto r = update::resolve_feed_and_check(context(), config);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->update) << offered;
  }
  publish("0.4.0");
  auto r = update::resolve_feed_and_check(context(), config);
  ASSERT_TRUE(r && r->update);
  EXPECT_EQ(r->update->version, "0.4.0");
  EXPECT_EQ(r->update->notes, "notes of 0.4.0");
}

TEST_F(UpdateFlow, OverlongAnswersAreCutOff) {
  // Valid answers, but longer than any real one: read to the limit, no further.
  const std::string padding(update::kMaxAnswerBytes + 1, ' ');
  const std::string release = R"({"version":"0.4.0","platforms":{}})";
  world.load_scenario(
      {{"routes",
        {{{"path", kStable}, {"body", padding + release}},
         {{"path", "/v1/launcher/update-feed"}, {"body", padding + R"({"url":"https://beta.example/f","channel":"beta"})"}},
         {{"path", "/v1/launcher/channel"}, {"body", padding + R"({"channel":"beta"})"}}}}});
  sign_in_session();
  const auto too_long = [&](std::string_view path) {
    return "the answer from " + world.url(path) + " is larger than 1048576 bytes";
  };
  auto r = update::resolve_feed_and_check(context(), config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update check failed: no feed gave a usable answer; last: " + too_long(kStable));
  EXPECT_TRUE(logged("update-feed unavailable (update-feed body: " + too_long("/v1/launcher/update-feed") +
                     "); using stable"));
  EXPECT_EQ(update::channel_status_or_default().channel, "stable");
  auto view = update::get_channel(core::HttpClient{}, config, "player-token");
  ASSERT_FALSE(view);
  // Refused as the server's fault, not the network's.
  EXPECT_EQ(view.error().code, "bad_response");
  EXPECT_EQ(view.error().message, "unexpected response: " + too_long("/v1/launcher/channel"));
}

// --- background check ---

TEST_F(UpdateFlow, BackgroundPassDownloadsAndParks) {
  publish("0.4.0");
  auto ctx = context();
  update::background_update_pass(ctx, config);
  EXPECT_EQ(state->pending_version(), "0.4.0");
  EXPECT_EQ(installed(), "old program");  // parked, never installed here
  auto events_of = [&] {
    std::vector<std::string> out;
    for (auto& e : sent())
      if (!e.starts_with("update-channel")) out.push_back(e);
    return out;
  };
  EXPECT_EQ(events_of(), (std::vector<std::string>{R"(update-status "checking")", R"(update-status "downloading:0.4.0")",
                                                   R"(update-ready "0.4.0")"}));

  // The same version again: "checking" and then silence, no download.
  events->sent.clear();
  const auto downloads = requests_to("/packages/0.4.0.tar.gz");
  update::background_update_pass(ctx, config);
  EXPECT_EQ(events_of(), std::vector<std::string>{R"(update-status "checking")"});
  EXPECT_EQ(requests_to("/packages/0.4.0.tar.gz"), downloads);

  // A newer version replaces the waiting one, but not while a game runs.
  publish("0.5.0");
  events->sent.clear();
  game->busy = true;
  update::background_update_pass(ctx, config);
  EXPECT_TRUE(logged("update 0.5.0 found but a game is running; deferring"));
  EXPECT_EQ(events_of(), std::vector<std::string>{R"(update-status "checking")"});
  EXPECT_EQ(state->pending_version(), "0.4.0");
  game->busy = false;
  update::background_update_pass(ctx, config);
  EXPECT_EQ(state->pending_version(), "0.5.0");
  EXPECT_EQ(events_of().back(), R"(update-ready "0.5.0")");

  // While an update is being applied the pass is skipped altogether.
  events->sent.clear();
  state->applying = true;
  update::background_update_pass(ctx, config);
  EXPECT_TRUE(sent().empty());
}

// A downloaded update waits for the next game's end; if by the next pass
// the feeds no longer offer anything newer than the running program (the
// release was withdrawn, or the player left the beta channel it came
// from), it is not installed then.
TEST_F(UpdateFlow, AnUpdateTheFeedsNoLongerOfferIsNotInstalledLater) {
  struct Case {
    const char* name;
    const char* first_feed;
  };
  const Case cases[] = {
      {"withdrawn from the feed", kStable},
      {"the player left the channel it came from", "/launcher/beta.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    feed.publish(c.first_feed, "0.4.0", updtest::make_package(scratch, kExe, "program 0.4.0"));
    config.update.feed_url = world.url(c.first_feed);
    auto ctx = context();
    update::background_update_pass(ctx, config);
    ASSERT_EQ(state->pending_version(), "0.4.0");

    feed.publish_nothing(kStable);
    config.update.feed_url = world.url(kStable);
    events->sent.clear();
    update::background_update_pass(ctx, config);
    EXPECT_EQ(sent().back(), R"(update-status "up-to-date")");
    EXPECT_EQ(state->pending_version(), std::nullopt);
    EXPECT_TRUE(logged("update 0.4.0 is no longer offered; dropped"));
    EXPECT_EQ(update::install_downloaded_update(ctx), std::unexpected(std::string("no update downloaded")));
    EXPECT_EQ(installed(), "old program");
    EXPECT_EQ(relaunches, 0);
  }
}

TEST_F(UpdateFlow, BackgroundPassFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string status;
  };
  const Case cases[] = {
      {"package gone", [&] { world.load_scenario({{"routes", {{{"path", "/packages/*"}, {"status", 404}}}}}); },
       R"(update-status "error: update download failed: Download request failed with status: 404")"},
      {"bad signature",
       [&] {
         world.load_scenario(nlohmann::json::object());
         feed.publish(kStable, "0.4.0", "not what was signed", std::nullopt, feed.key().sign("something else"));
       },
       R"(update-status "error: update download failed: signature verification failed")"},
      {"nothing newer", [&] { publish("0.3.12"); }, R"(update-status "up-to-date")"},
  };
  publish("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    events->sent.clear();
    update::background_update_pass(context(), config);
    EXPECT_EQ(sent().back(), c.status);
    EXPECT_EQ(state->pending_version(), std::nullopt);
  }
  EXPECT_TRUE(logged("background update check failed: update download failed: "));
}

TEST_F(UpdateFlow, BackgroundLoopWaitsAWholePeriodBeforeItsFirstPass) {
  feed.publish_nothing(kStable);
  core::ManualClock clock;
  core::CancelFlag stop;
  auto ctx = context();
  ctx.clock = &clock;
  std::thread loop([&] { update::background_update_loop([ctx] { return ctx; }, config, 1min, stop); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_to(kStable), 0u);
  clock.advance(1s);
  for (int i = 0; i < 200 && requests_to(kStable) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(requests_to(kStable), 1u);
  // A stall of three periods is caught up pass after pass.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3min);
  for (int i = 0; i < 300 && requests_to(kStable) < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(requests_to(kStable), 4u);
  stop.cancel();
  loop.join();
}

// --- installs ---

TEST_F(UpdateFlow, InstallNowSwapsTheProgramAndRelaunches) {
  publish("0.4.0");
  auto ctx = context();
  update::background_update_pass(ctx, config);
  ASSERT_EQ(state->pending_version(), "0.4.0");

  game->busy = true;
  EXPECT_EQ(update::install_downloaded_update(ctx), std::unexpected(std::string("busy")));
  EXPECT_EQ(state->pending_version(), "0.4.0");
  game->busy = false;

  events->sent.clear();
  ASSERT_TRUE(update::install_downloaded_update(ctx));
  EXPECT_EQ(installed(), "program 0.4.0");
  EXPECT_EQ(updtest::read(install_dir / "resources.txt"), "data of program 0.4.0");
  EXPECT_EQ(tunnel_stops, 1);
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(sent(), std::vector<std::string>{R"(update-status "installing")"});
  EXPECT_TRUE(logged("update 0.4.0 installed, relaunching"));
  EXPECT_TRUE(fs::exists(install_dir / platform::linux_updater::kInstallMarker));  // the next update may swap too
  EXPECT_TRUE(beside().empty());
}

TEST_F(UpdateFlow, AProgramThatCannotRunIsNeverLeftInPlace) {
  struct Case {
    const char* name;
    bool executable;
    std::optional<std::string> relaunch_error;
    std::string error;
  };
  const Case cases[] = {
      {"program without the exec bit", false, std::nullopt,
       "update install failed: the package's quarvelin-launcher is not an executable program"},
      {"relaunch refused", true, "failed to start quarvelin-launcher: Permission denied",
       "update install failed: the new program did not start (failed to start quarvelin-launcher: Permission "
       "denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaunches = 0;
    relaunch_error = c.relaunch_error;
    feed.publish(kStable, "0.4.0", updtest::make_package(scratch, kExe, "program 0.4.0", false, c.executable));
    auto ctx = context();
    EXPECT_EQ(update::apply_update(ctx, config), std::unexpected(c.error));
    EXPECT_EQ(installed(), "old program");
    EXPECT_EQ(relaunches, c.relaunch_error ? 1 : 0);
    EXPECT_FALSE(state->applying);
    EXPECT_TRUE(beside().empty());
    // The next attempt, with a sound package, is not locked out by the failed one.
    relaunch_error.reset();
    publish("0.4.0");
    ASSERT_TRUE(update::apply_update(ctx, config));
    EXPECT_EQ(installed(), "program 0.4.0");
    state->applying = false;  // committed: only a relaunch that returned leaves it set
    put_old_program();
  }
}

TEST_F(UpdateFlow, OnlyTheLaunchersOwnInstallationIsReplaced) {
  // Run from a folder of other things (a build folder, ~/.local/bin).
  fs::remove(install_dir / platform::linux_updater::kInstallMarker);
  scratch.write("installed/notes.txt", "the player's own file");
  publish("0.4.0");
  auto r = update::apply_update(context(), config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update install failed: " + install_dir.string() +
                           " is not an installation of the launcher, so the update does not replace it; download "
                           "the new version from https://quarvelin.example/downloads");
  EXPECT_EQ(installed(), "old program");
  EXPECT_EQ(updtest::read(install_dir / "notes.txt"), "the player's own file");
  EXPECT_FALSE(state->applying);
}

// A process killed in the middle of the swap, where the file system has no
// one-step exchange: the next start puts a whole program back in place and
// clears the rest.
TEST_F(UpdateFlow, AnInstallKilledMidwayIsMendedAtTheNextStart) {
  struct Case {
    const char* killed_after;
    bool exchange_works;
    const char* program;
  };
  const Case cases[] = {
      {"aside", false, "old program"},  // no program folder at all until mended
      {"into place", false, "program 0.4.0"},
      {"exchanged", true, "program 0.4.0"},
      // The player's file already moved into the new folder, no swap yet.
      {"carried over", false, "old program"},
  };
  publish("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.killed_after);
    put_old_program();
    scratch.write("installed/saves/world.dat", "the player's world");
    auto resolved = update::resolve_feed_and_check(context(), config);
    ASSERT_TRUE(resolved && resolved->update);
    auto package = resolved->updater->download(*resolved->update);
    ASSERT_TRUE(package);
    seams.exchange = c.exchange_works ? platform::linux_updater::SwapSeams{}.exchange
                                      : [](const fs::path&, const fs::path&) { return EINVAL; };
    const std::string step = c.killed_after;
    seams.after_step = [step](std::string_view at) {
      if (at == step) ::_exit(0);
    };
    auto builder = context().new_updater();
    builder->set_endpoints({world.url(kStable)});
    builder->set_pubkey(config.update.pubkey);
    auto updater = builder->build();
    ASSERT_TRUE(updater);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)(*updater)->install(*resolved->update, *package);
      ::_exit(1);  // never reached the step
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not killed at the step";
    EXPECT_FALSE(beside().empty());

    auto tidied = platform::linux_updater::tidy_installation(install_dir, kExe);
    EXPECT_EQ(installed(), c.program);
    EXPECT_EQ(tidied.restored.has_value(), step == "aside");
    EXPECT_TRUE(beside().empty());
    EXPECT_EQ(updtest::read(install_dir / "saves/world.dat"), "the player's world");
  }
}

// The file size limit stops the package's download partway, as a full disk
// does (the write is refused) or a kill or power cut would (the process
// ends there). Either way the old program stays, and what the write left
// is cleared at once or, after a kill, by the next start; otherwise it
// would stay beside the program, as large as the package, for good.
TEST_F(UpdateFlow, AWriteCutOffWhileDownloadingLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool killed;  // else the write fails with EFBIG, as with ENOSPC
  };
  const Case cases[] = {{"disk full", false}, {"killed mid-write", true}};
  publish("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
      auto resolved = update::resolve_feed_and_check(context(), config);
      if (!resolved || !resolved->update) ::_exit(5);
      const rlimit limit{64, 64};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto got = resolved->updater->download(*resolved->update);
      const bool refused = !got && got.error().find("File too large") != std::string::npos;
      ::_exit(refused ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "not stopped mid-write";
      ASSERT_FALSE(beside().empty());
      (void)platform::linux_updater::tidy_installation(install_dir, kExe);
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the write was not refused";
    }
    EXPECT_EQ(beside(), std::vector<std::string>{});
    EXPECT_EQ(installed(), "old program");
  }
}

// A player's files in the launcher's folder: beside the program, inside a
// folder of the launcher's, and a folder of their own. Only the listed
// files move; the player's stay, byte for byte, whatever the install does.
TEST_F(UpdateFlow, ThePlayersFilesStayThroughInstallRollbackAndTidy) {
  const std::map<std::string, std::string> theirs = {
      {"notes.txt", "the player's notes"},
      {"config/my-keys.txt", "keys"},
      {"screenshots/2024/a.png", std::string("\x89PNG\0\xff", 7)},
  };
  const auto setup = [&] {
    fs::remove_all(install_dir);
    put_old_program();
    scratch.write("installed/config/launcher.config.json", "old config");
    ASSERT_TRUE(platform::package_updater::write_marker_for(install_dir, "0.3.12"));
    for (const auto& [rel, bytes] : theirs) scratch.write("installed/" + rel, bytes);
  };
  const auto players_files_intact = [&] {
    for (const auto& [rel, bytes] : theirs) EXPECT_EQ(updtest::read(install_dir / rel), bytes) << rel;
  };
  publish("0.4.0");

  // Installed: the listed files are the new ones, the list is the package's.
  setup();
  ASSERT_TRUE(update::apply_update(context(), config));
  EXPECT_EQ(installed(), "program 0.4.0");
  EXPECT_FALSE(fs::exists(install_dir / "config/launcher.config.json"));  // listed, and not in the new version
  players_files_intact();
  auto marker = platform::package_updater::read_marker(install_dir);
  ASSERT_TRUE(marker);
  std::vector<std::string> listed;
  for (const auto& f : marker->files) listed.push_back(f.path);
  EXPECT_EQ(listed, (std::vector<std::string>{kExe, "resources.txt"}));
  EXPECT_TRUE(beside().empty());
  (void)platform::linux_updater::tidy_installation(install_dir, kExe);
  players_files_intact();

  // The new program does not start: the old one goes back, with the player's files.
  setup();
  state->applying = false;
  relaunch_error = "failed to start quarvelin-launcher: Exec format error";
  ASSERT_FALSE(update::apply_update(context(), config));
  EXPECT_EQ(installed(), "old program");
  EXPECT_EQ(updtest::read(install_dir / "config/launcher.config.json"), "old config");
  EXPECT_FALSE(fs::exists(install_dir / "resources.txt"));
  players_files_intact();
  EXPECT_TRUE(beside().empty());
  relaunch_error.reset();

  // The new version brings a file of a name the player already uses: refused.
  setup();
  state->applying = false;
  const auto before = updtest::files_in(install_dir);
  feed.publish(kStable, "0.4.0", updtest::make_package(scratch, kExe, "program 0.4.0", false, true, {"notes.txt"}));
  auto r = update::apply_update(context(), config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update install failed: the new version brings " + (install_dir / "notes.txt").string() +
                           ", and a file of yours already has that name; move it elsewhere and try again");
  EXPECT_EQ(updtest::files_in(install_dir), before);
  EXPECT_TRUE(beside().empty());
}

// Refused before anything moves: the player's own folders, a list that
// reaches outside the folder. An older marker without a list is an
// install of the program and its known files only.
TEST_F(UpdateFlow, TheRefusalTable) {
  const fs::path outside = scratch.dir / "outside";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"the home folder", [&] { user_folders = {scratch.dir / "x" / ".." / "installed"}; },
       " is one of your own folders ("},
      {"Downloads", [&] { user_folders = {scratch.dir / "home", install_dir}; }, " is one of your own folders ("},
      {"a list naming a file outside",
       [&] {
         scratch.write("installed/" + std::string(platform::linux_updater::kInstallMarker),
                       R"({"format":1,"files":[{"path":"quarvelin-launcher","size":11},{"path":"../outside/mine.txt","size":4}]})");
       },
       "it names ../outside/mine.txt, which is not a file inside the launcher's folder; nothing was changed"},
      {"a list naming a file behind a link",
       [&] {
         fs::create_directory_symlink(outside, install_dir / "binaries");
         scratch.write("installed/" + std::string(platform::linux_updater::kInstallMarker),
                       R"({"format":1,"files":[{"path":"binaries/mine.txt","size":4}]})");
       },
       "lists binaries/mine.txt, which lies behind the link " + (install_dir / "binaries").string()},
      {"an older marker without a list", [] {}, ""},
  };
  publish("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_dir);
    put_old_program();
    scratch.write("installed/" + std::string(platform::linux_updater::kInstallMarker), "");
    scratch.write("installed/notes.txt", "the player's notes");
    scratch.write("outside/mine.txt", "mine");
    user_folders.clear();
    state->applying = false;
    c.arrange();
    const auto before = updtest::files_in(install_dir);
    auto r = update::apply_update(context(), config);
    EXPECT_EQ(updtest::read(outside / "mine.txt"), "mine");
    EXPECT_EQ(updtest::read(install_dir / "notes.txt"), "the player's notes");
    EXPECT_TRUE(beside().empty());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(installed(), "program 0.4.0");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(updtest::files_in(install_dir), before);
  }
}

// A package body that never ends: written to its file beside the program
// as it arrives, refused at the cap, and the file is gone afterwards.
TEST_F(UpdateFlow, AnEndlessPackageGoesToDiskUpToTheCapAndIsRemoved) {
  max_package = 256 * 1024;
  world.handle("GET", "/endless/package.tar.gz", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      static const std::string block(16 * 1024, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  feed.publish(kStable, "0.4.0", "unused");
  auto resolved = update::resolve_feed_and_check(context(), config);
  ASSERT_TRUE(resolved && resolved->update);
  resolved->update->download_url = world.url("/endless/package.tar.gz");
  std::uint64_t received = 0, on_disk = 0;
  auto got = resolved->updater->download(*resolved->update, [&](std::uint64_t chunk, std::optional<std::uint64_t>) {
    received += chunk;
    for (const auto& name : beside())
      if (name.ends_with(".tar.gz")) on_disk = std::max<std::uint64_t>(on_disk, fs::file_size(scratch.dir / name));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the package is larger than 262144 bytes");
  EXPECT_GT(received, 128u * 1024);
  // The file trails the callback by at most the chunk being handed over.
  EXPECT_GT(on_disk, 64u * 1024);
  EXPECT_TRUE(beside().empty());
  EXPECT_EQ(installed(), "old program");
}

// This process's peak resident memory in bytes (VmHWM), and a reset of it
// to what is resident now.
std::uint64_t peak_resident() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
bool reset_peak_resident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// A large package with a bad signature: it goes to its file as it arrives
// and is checked from there, so the process's peak memory stays far below
// the package's size; refused, its file is gone.
TEST_F(UpdateFlow, ALargePackageIsCheckedFromItsFileNotFromMemory) {
  constexpr std::size_t kSize = 384u << 20;
  world.handle("GET", "/large/package.tar.gz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'q');
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  feed.publish(kStable, "0.4.0", "other bytes than the body's");
  auto resolved = update::resolve_feed_and_check(context(), config);
  ASSERT_TRUE(resolved && resolved->update);
  resolved->update->download_url = world.url("/large/package.tar.gz");
  ASSERT_TRUE(reset_peak_resident());
  const std::uint64_t before = peak_resident();
  std::uint64_t received = 0;
  auto got = resolved->updater->download(*resolved->update,
                                         [&](std::uint64_t chunk, std::optional<std::uint64_t>) { received += chunk; });
  const std::uint64_t grown = peak_resident() - before;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "signature verification failed");
  EXPECT_EQ(received, kSize);
  EXPECT_LT(grown, 64u << 20) << "the peak grew by " << (grown >> 20) << " MiB for a " << (kSize >> 20)
                              << " MiB package";
  EXPECT_TRUE(beside().empty());
  EXPECT_EQ(installed(), "old program");
}

TEST_F(UpdateFlow, TidyingRemovesOnlyTheUpdatesOwnLeftovers) {
  // A process that runs (this one's parent) and one that has ended.
  const std::string alive = std::to_string(::getppid());
  const std::string dead = [] {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return std::to_string(p);
  }();
  const std::string mine = std::to_string(::getpid());
  const auto cases = updtest::leftover_cases(".installed.", ".tar.gz", ".other.", dead, alive, mine);
  for (const auto& c : cases) scratch.write(c.name + "/" + kExe, "x");
  auto tidied = platform::linux_updater::tidy_installation(install_dir, kExe);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(scratch.dir / c.name), !c.removed) << c.name;
  EXPECT_EQ(tidied.removed, 4u);
  EXPECT_FALSE(tidied.restored);
  EXPECT_EQ(installed(), "old program");
}

// After a restart the pid in a leftover's name may be any program's. One
// that started after the leftover was made (or, moved aside, renamed) did
// not leave it: the leftover goes while it runs.
TEST_F(UpdateFlow, ALeftoverNamedWithThePidOfALaterProcessIsCleared) {
  const pid_t later = ::fork();
  ASSERT_GE(later, 0);
  if (later == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string pid = std::to_string(later);
  struct Case {
    std::string name;
    bool made_before;  // an hour before the process started
    bool removed;
  };
  const Case cases[] = {
      {".installed.update-" + pid + "-0badf00d", true, true},
      {".installed.update-" + pid + "-0badf00d.tar.gz", true, true},
      // Written after it started: it may be its own.
      {".installed.update-" + pid + "-1badf00d", false, false},
      // Moved aside (as far as the file system tells) after it started.
      {".installed.old-" + pid + "-0ddba11a", true, false},
  };
  for (const auto& c : cases) {
    if (c.name.ends_with(".tar.gz"))
      scratch.write(c.name, "part of a package");
    else
      scratch.write(c.name + "/" + kExe, "x");
    if (c.made_before)
      fs::last_write_time(scratch.dir / c.name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  (void)platform::linux_updater::tidy_installation(install_dir, kExe);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(scratch.dir / c.name), !c.removed) << c.name;
  EXPECT_EQ(installed(), "old program");
  ::kill(later, SIGKILL);
  ::waitpid(later, nullptr, 0);
}

TEST_F(UpdateFlow, AFailedInstallKeepsTheOldProgram) {
  // Signed and downloaded, but the package is not this program.
  feed.publish(kStable, "0.4.0", updtest::make_package(scratch, "other-program", "x"));
  auto ctx = context();
  update::background_update_pass(ctx, config);
  ASSERT_EQ(state->pending_version(), "0.4.0");
  auto r = update::install_downloaded_update(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update install failed: the package holds no quarvelin-launcher");
  EXPECT_EQ(installed(), "old program");
  EXPECT_EQ(relaunches, 0);
  EXPECT_FALSE(state->applying);
  EXPECT_EQ(state->pending_version(), std::nullopt);
  EXPECT_EQ(update::install_downloaded_update(ctx), std::unexpected(std::string("no update downloaded")));
}

TEST_F(UpdateFlow, TamperedWaitingPackageIsNeverInstalled) {
  publish("0.4.0");
  auto ctx = context();
  update::background_update_pass(ctx, config);
  auto waiting = state->take_pending();
  ASSERT_TRUE(core::write_file_atomic(waiting->package->path(), updtest::make_package(scratch, kExe, "evil", true)));
  state->store_pending(std::move(*waiting));
  auto r = update::install_downloaded_update(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update install failed: signature verification failed");
  EXPECT_EQ(installed(), "old program");
}

// The signature vouches for the bytes, not for the version the feed puts
// on them: an older release (signed, with known faults) offered as the
// newest, or a feed entry pointing at the wrong package, would go in and
// come back after every game.
TEST_F(UpdateFlow, APackageOfAnotherVersionThanOfferedIsNeverInstalled) {
  struct Case {
    const char* offered;
    const char* packed;  // the version the package's list names
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"0.4.0", "0.3.0",
       "update install failed: the package is version 0.3.0, not the 0.4.0 the feed offered; nothing was changed"},
      {"0.4.0", "0.4.0-beta.1",
       "update install failed: the package is version 0.4.0-beta.1, not the 0.4.0 the feed offered; nothing was "
       "changed"},
      {"v0.4.0", "0.4.0", std::nullopt},  // the feed's "v" is only spelling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packed);
    put_old_program();
    relaunches = 0;
    state->applying = false;
    feed.publish(kStable, c.offered,
                 updtest::make_package(scratch, kExe, "program " + std::string(c.packed), false, true, {}, c.packed));
    auto ctx = context();
    update::background_update_pass(ctx, config);
    ASSERT_EQ(state->pending_version(), "0.4.0");
    auto r = update::install_downloaded_update(ctx);
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error));
      EXPECT_EQ(installed(), "old program");
      EXPECT_EQ(relaunches, 0);
      EXPECT_FALSE(state->applying);
      EXPECT_TRUE(beside().empty());
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(installed(), "program 0.4.0");
    }
  }
}

TEST_F(UpdateFlow, PostGameInstallSkipsWhileASignInWaits) {
  publish("0.4.0");
  auto ctx = context();
  update::background_update_pass(ctx, config);
  {
    account::SignInWaiting browser(*sign_in);
    update::post_game_update_task(ctx).join();
  }
  EXPECT_TRUE(logged("post-game update install skipped: busy"));
  EXPECT_EQ(state->pending_version(), "0.4.0");
  update::post_game_update_task(ctx).join();
  EXPECT_EQ(installed(), "program 0.4.0");
}

// The relaunch ends every game of the old process, so a Play clicked after
// a road's own check (right after a game, while the package unpacks) is
// refused and the update waits for that game instead.
TEST_F(UpdateFlow, APlayStartedDuringAnInstallIsRefusedNotEndedByTheRelaunch) {
  enum class Road { InstallNow, Apply, Reinstall };
  struct Case {
    const char* name;
    Road road;
    bool waiting;                        // a background pass downloaded 0.4.0 first
    const char* error;                   // none: installed, and the Play was refused meanwhile
    std::optional<std::string> pending;  // afterwards
  };
  const Case cases[] = {
      {"install now, Play after the idle test", Road::InstallNow, true, "busy", "0.4.0"},
      {"apply, Play during the download", Road::Apply, false, "Minecraft is running", "0.4.0"},
      {"reinstall stable, Play during the download", Road::Reinstall, false, "busy", std::nullopt},
      {"install now, Play while the package unpacks", Road::InstallNow, true, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_program();
    publish("0.4.0");
    state->take_pending();
    relaunches = 0;
    std::optional<bool> play_started;  // what Play's claim got
    auto play = [&] {
      if (!play_started) play_started = game->try_begin();
    };
    const bool during_unpack = c.error == nullptr;
    seams.after_step = [&](std::string_view step) {
      if (during_unpack && step == "carried over") play();
    };
    auto ctx = context(c.road == Road::Reinstall ? "0.4.0-beta.1" : "0.3.12");
    if (c.waiting) update::background_update_pass(ctx, config);
    if (!during_unpack) {
      // The first updater made after the road's own check: the moment Play is clicked.
      ctx.new_updater = [make = ctx.new_updater, play] {
        play();
        return make();
      };
    }
    auto r = c.road == Road::InstallNow ? update::install_downloaded_update(ctx)
             : c.road == Road::Apply    ? update::apply_update(ctx, config)
                                        : update::reinstall_stable(ctx, config);
    ASSERT_TRUE(play_started.has_value());
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(std::string(c.error)));
      EXPECT_TRUE(*play_started);
      EXPECT_EQ(installed(), "old program");
      EXPECT_EQ(relaunches, 0);
      EXPECT_FALSE(state->applying);
      EXPECT_TRUE(game->is_set());  // Play's, untouched
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*play_started);
      EXPECT_EQ(installed(), "program 0.4.0");
      EXPECT_EQ(relaunches, 1);
      state->applying = false;
    }
    EXPECT_EQ(state->pending_version(), c.pending);
    // Nothing beside the program but the waiting package's file.
    EXPECT_EQ(beside().size(), c.pending ? 1u : 0u);
    game->clear();
  }
  seams.after_step = nullptr;
  // A game's end then brings the waiting update in as before.
  put_old_program();
  update::background_update_pass(context(), config);
  ASSERT_TRUE(update::install_downloaded_update(context()));
  EXPECT_EQ(installed(), "program 0.4.0");
}

TEST_F(UpdateFlow, ApplyUpdate) {
  auto ctx = context();
  publish("0.4.0");
  update::background_update_pass(ctx, config);
  ASSERT_EQ(state->pending_version(), "0.4.0");
  game->busy = true;
  EXPECT_EQ(update::apply_update(ctx, config), std::unexpected(std::string("Minecraft is running")));
  EXPECT_FALSE(state->applying);
  EXPECT_EQ(state->pending_version(), "0.4.0");  // still waiting for a safe moment
  game->busy = false;
  state->take_pending();

  state->applying = true;
  EXPECT_EQ(update::apply_update(ctx, config), std::unexpected(std::string("an update is already being applied")));
  EXPECT_TRUE(state->applying);  // left to its owner
  state->applying = false;

  feed.publish_nothing(kStable);
  EXPECT_EQ(update::apply_update(ctx, config), std::unexpected(std::string("no update available")));

  // Checks, downloads with progress, installs.
  const std::string package = updtest::make_package(scratch, kExe, "program 0.4.0");
  feed.publish(kStable, "0.4.0", package);
  events->sent.clear();
  ASSERT_TRUE(update::apply_update(ctx, config));
  EXPECT_EQ(installed(), "program 0.4.0");
  auto all = sent();
  std::vector<std::string> progress;
  for (auto& e : all)
    if (e.starts_with("update-progress")) progress.push_back(e);
  ASSERT_GE(progress.size(), 2u);
  const auto size = std::to_string(package.size());
  EXPECT_EQ(progress.back(), "update-progress {\"downloaded\":" + size + ",\"total\":" + size + "}");
  EXPECT_EQ(all.back(), R"(update-status "installing")");
}

TEST_F(UpdateFlow, ApplyWithAWaitingUpdateAsksNoFeed) {
  publish("0.4.0");
  auto ctx = context();
  update::background_update_pass(ctx, config);
  world.clear_requests();
  events->sent.clear();
  ASSERT_TRUE(update::apply_update(ctx, config));
  EXPECT_TRUE(world.requests().empty());
  std::size_t progress = 0;
  for (auto& e : sent()) progress += e.starts_with("update-progress");
  EXPECT_EQ(progress, 1u);
  EXPECT_EQ(installed(), "program 0.4.0");
}

TEST_F(UpdateFlow, StartupCheck) {
  publish("0.4.0");
  auto ctx = context();
  config.update.enabled = false;
  EXPECT_EQ(update::startup_update_check(ctx, config), std::nullopt);
  EXPECT_TRUE(world.requests().empty());

  config.update.enabled = true;
  auto offered = update::startup_update_check(ctx, config);
  ASSERT_TRUE(offered);
  EXPECT_EQ(core::json::encode(*offered).dump(), R"({"version":"0.4.0","notes":"notes of 0.4.0"})");
  EXPECT_EQ(state->pending_version(), std::nullopt);  // nothing downloaded

  // A backend slower than the limit: null, and the time-out is logged.
  sign_in_session();
  world.load_scenario({{"routes", {{{"path", "/v1/launcher/update-feed"}, {"delayMs", 1500}}}}});
  update::lock_channel_status().value.reset();
  events->sent.clear();
  EXPECT_EQ(update::startup_update_check(ctx, config), std::nullopt);
  EXPECT_TRUE(logged("startup update check timed out after 300ms"));
  // The abandoned resolution neither records nor announces a channel later.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(update::lock_channel_status().value, std::nullopt);
  EXPECT_TRUE(sent().empty());
}

TEST_F(UpdateFlow, ReinstallStable) {
  struct Case {
    const char* running;
    const char* stable;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"0.4.0-beta.2", "0.3.12", std::nullopt},  // a lower version is the point
      {"0.3.12", "0.3.12", "this build already is the current stable"},
      {"0.3.12+build.1", "0.3.12+build.2", std::nullopt},  // build metadata counts here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    put_old_program();
    publish(c.stable);
    state->applying = false;
    auto r = update::reinstall_stable(context(c.running), config);
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error));
      EXPECT_EQ(installed(), "old program");
      EXPECT_FALSE(state->applying);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(installed(), "program " + std::string(c.stable));
      EXPECT_EQ(sent()[sent().size() - 2], "reinstall-stable \"" + std::string(c.stable) + "\"");
      // The process is being replaced: no other road may start meanwhile.
      EXPECT_TRUE(state->applying);
    }
  }
  EXPECT_TRUE(logged("stable 0.3.12 installed over beta, relaunching"));
  // The backend is never asked, signed in or not.
  EXPECT_EQ(requests_to("/v1/launcher/update-feed"), 0u);

  world.clear_requests();
  game->busy = true;
  EXPECT_EQ(update::reinstall_stable(context("0.4.0-beta.2"), config), std::unexpected(std::string("busy")));
  EXPECT_TRUE(world.requests().empty());
}

}  // namespace
