// The account part of the local world as the demo and the browser tests
// configure it.
#include <gtest/gtest.h>
#include <zlib.h>

#include "account/account_profile.hpp"
#include "account/inventory.hpp"
#include "account/oauth.hpp"
#include "account/skins.hpp"
#include "account/username.hpp"
#include "account_world.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/oauth_provider.hpp"
#include "fakeworld/png_writer.hpp"

namespace {

using account_test::AccountWorld;
using nlohmann::json;

TEST(BackendWorld, ConfiguresAccountsAndFailuresFromJson) {
  AccountWorld w;
  auto configured = w.backend.configure(json::parse(R"({
    "accounts": [{"token": "tok-cfg", "username": "Cfg_1",
                  "items": [{"instanceId": 7, "name": "Hat", "type": "head"}],
                  "loadout": {"head": 7}}],
    "failures": {"entitlements": "rate-limited"}
  })"));
  ASSERT_TRUE(configured.has_value()) << configured.error();
  auto profile = account::fetch_account_profile(w.client, w.config, "tok-cfg");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->username, "Cfg_1");
  auto inv = account::get_entitlements(w.client, w.config, "tok-cfg", "en");
  ASSERT_FALSE(inv.has_value());
  EXPECT_EQ(inv.error().code, "rate_limited");

  w.backend.clear_failures();
  inv = account::get_entitlements(w.client, w.config, "tok-cfg", "en");
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ((*inv)["loadout"], json::array({{{"instance_id", 7}, {"slot", "head"}}}));
}

TEST(BackendWorld, RefusesConfigurationItDoesNotKnow) {
  fakeworld::BackendAccount backend;
  const json bad[] = {
      {{"failures", {{"nowhere", "drop"}}}},
      {{"failures", {{"profile", "explode"}}}},
      json::parse(R"({"accounts": [{"username": "no token"}]})"),
      {{"colour", "blue"}},
      json::array(),
  };
  for (const auto& config : bad) EXPECT_FALSE(backend.configure(config).has_value()) << config.dump();
}

}  // namespace

namespace {

TEST(BackendWorld, CanAdoptTokensFromTheLocalSignIn) {
  fakeworld::TestWorld world;
  fakeworld::BackendAccountOptions options;
  options.adopt_unknown_tokens = true;
  fakeworld::BackendAccount backend(options);
  backend.install(world);
  core::HttpClient client;
  shell::AppConfig config;
  config.backend.api_base_url = world.base_url();
  auto profile = account::fetch_account_profile(client, config, "issued-by-sign-in");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_TRUE(backend.account("issued-by-sign-in").has_value());
  // An empty token is still no token.
  EXPECT_EQ(account::fetch_account_profile(client, config, "").error().status, 401);
}

}  // namespace

// The world kept in a file: what a player did is there when the world starts
// again on the same file.
namespace {

using account_test::kAliceToken;
using account_test::kBobToken;

// A world on `file` as the demo starts it: the demo account, tokens of the
// local sign-in adopted.
struct KeptWorld {
  fakeworld::TestWorld world;
  fakeworld::BackendAccount backend{[] {
    fakeworld::BackendAccountOptions o;
    o.adopt_unknown_tokens = true;
    return o;
  }()};
  core::HttpClient client;
  shell::AppConfig config;

  explicit KeptWorld(const std::filesystem::path& file) {
    backend.add_account(fakeworld::BackendAccount::demo_account());
    if (auto kept = backend.keep_state_in(file); !kept) ADD_FAILURE() << kept.error();
    backend.install(world);
    config.backend.api_base_url = world.base_url();
    config.backend.account = shell::AccountConfig{"/v1/account/me"};
    config.backend.skins = shell::SkinsConfig{"/v1/skins/me"};
  }
};

TEST(BackendWorldState, AStartOnTheSameFileGoesOnWhereTheLastRunStopped) {
  ScratchDir dir;
  const auto file = dir / "accounts.json";
  const std::string painted = fakeworld::make_png(64, 64, 0x11223344);
  {
    KeptWorld w(file);
    ASSERT_TRUE(account::claim_username(w.client, w.config, "demo-token", "Steppe_Fox", "en").has_value());
    ASSERT_TRUE(account::accept_legal(w.client, w.config, "demo-token", "2026-03").has_value());
    ASSERT_TRUE(account::upload_skin(w.client, w.config, "demo-token", core::base64::encode(painted), "slim").has_value());
    ASSERT_TRUE(account::put_loadout(w.client, w.config, "demo-token", "en", {{"back", std::nullopt}, {"head", 102}})
                    .has_value());
    // A token of a later sign-in becomes an account of its own, kept too.
    ASSERT_TRUE(account::claim_username(w.client, w.config, "issued-later", "Other_1", "en").has_value());
  }
  KeptWorld again(file);
  auto profile = account::fetch_account_profile(again.client, again.config, "demo-token");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->username, "Steppe_Fox");
  auto demo = again.backend.account("demo-token");
  ASSERT_TRUE(demo.has_value());
  EXPECT_EQ(demo->tos_version, "2026-03");
  EXPECT_EQ(demo->skin_png, painted);
  EXPECT_EQ(demo->skin_variant, "slim");
  EXPECT_EQ(demo->loadout, (std::vector<std::pair<std::string, std::int64_t>>{{"head", 102}}));
  EXPECT_EQ(again.backend.account("issued-later")->username, "Other_1");
  // The name is still taken by its owner.
  auto check = account::check_username(again.client, again.config, "issued-later", "steppe_fox", "en");
  ASSERT_TRUE(check.has_value());
  EXPECT_FALSE(check->available);
  // Written whole by rename: nothing but the file in its folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"accounts.json"});
}

TEST(BackendWorldState, WithoutAFileEveryWorldStartsFresh) {
  ScratchDir dir;
  {
    KeptWorld w(dir / "accounts.json");
    ASSERT_TRUE(account::claim_username(w.client, w.config, "demo-token", "Steppe_Fox", "en").has_value());
  }
  fakeworld::BackendAccount fresh;
  fresh.add_account(fakeworld::BackendAccount::demo_account());
  EXPECT_EQ(fresh.account("demo-token")->username, std::nullopt);
  // A new file starts from the accounts the world was given.
  KeptWorld other(dir / "other.json");
  EXPECT_EQ(other.backend.account("demo-token")->username, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "other.json"));
}

TEST(BackendWorldState, RefusesAFileItCannotReadAndLeavesItAlone) {
  ScratchDir dir;
  const auto file = dir / "accounts.json";
  for (const std::string text : {"{\"accounts\": [{\"username\": \"no token\"}]}", "not json", "[]",
                                 "{\"accounts\": [{\"token\": \"t\", \"skinPng\": \"%%%\"}]}"}) {
    ASSERT_TRUE(core::write_file_atomic(file, text).has_value());
    fakeworld::BackendAccount backend;
    auto kept = backend.keep_state_in(file);
    ASSERT_FALSE(kept.has_value()) << text;
    EXPECT_NE(kept.error().find("remove it to start afresh"), std::string::npos) << kept.error();
    EXPECT_EQ(core::read_file(file).value(), text);
  }
  fakeworld::BackendAccount backend;
  EXPECT_FALSE(backend.keep_state_in(dir / "no-such-folder" / "accounts.json").has_value());
}

// A sign-in outlives the world: its refresh token still works when the
// provider starts again on the same file, and a world without the file
// knows none.
TEST(BackendWorldState, RefreshTokensKeptInAFileWorkAfterARestart) {
  ScratchDir dir;
  const auto file = dir / "oauth.json";
  core::HttpClient client;
  auto refresh = [&](const fakeworld::OAuthProvider& provider, const std::string& token) {
    shell::AuthProvider p;
    p.token_url = provider.token_url();
    p.client_id = "quarvelin-demo";
    auto answer = client.send(account::refresh_request(p, token, std::chrono::seconds(10)));
    EXPECT_TRUE(answer.has_value());
    return answer ? answer->status : 0;
  };
  std::string token;
  {
    fakeworld::TestWorld world;
    fakeworld::OAuthProvider provider(world);
    ASSERT_TRUE(provider.keep_refresh_tokens_in(file).has_value());
    token = provider.issue_refresh_token();
  }
  {
    fakeworld::TestWorld world;
    fakeworld::OAuthProvider provider(world);
    EXPECT_EQ(refresh(provider, token), 400);
  }
  fakeworld::TestWorld world;
  fakeworld::OAuthProvider provider(world);
  ASSERT_TRUE(provider.keep_refresh_tokens_in(file).has_value());
  EXPECT_EQ(refresh(provider, token), 200);
  // Rotated: the old token is gone from the file too.
  EXPECT_EQ(core::read_file(file).value().find(token), std::string::npos);
  ASSERT_TRUE(core::write_file_atomic(file, "{\"refreshTokens\": 7}").has_value());
  fakeworld::OAuthProvider broken(world);
  EXPECT_FALSE(broken.keep_refresh_tokens_in(file).has_value());
}

// The RGBA pixels of a PNG, inflated by zlib (an independent reader of the
// world's own writer): 8-bit RGBA, no interlace, filter "none" on every row.
std::vector<unsigned char> png_pixels(const std::string& png, unsigned width, unsigned height) {
  std::string idat;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    std::size_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(png[at + i]);
    if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, len);
    at += 12 + len;
  }
  std::vector<unsigned char> raw(height * (1 + width * 4));
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  EXPECT_EQ(size, raw.size());
  std::vector<unsigned char> out;
  for (unsigned y = 0; y < height; ++y) {
    EXPECT_EQ(raw[y * (1 + width * 4)], 0);
    out.insert(out.end(), raw.begin() + y * (1 + width * 4) + 1, raw.begin() + (y + 1) * (1 + width * 4));
  }
  return out;
}

// The demo skin is drawn like a real one: the body layer opaque on every
// face, the outer layer clear, so paint on the body shows on the model.
TEST(BackendWorldState, TheDemoSkinHasAnOpaqueBodyAndAClearOuterLayer) {
  const auto pixels = png_pixels(fakeworld::BackendAccount::demo_account().skin_png, 64, 64);
  ASSERT_EQ(pixels.size(), 64u * 64u * 4u);
  auto alpha = [&](int x, int y) { return pixels[(y * 64 + x) * 4 + 3]; };
  // The boxes of a 64 × 64 skin: corner u, v and size w, h, d.
  struct Box {
    int u, v, w, h, d;
    bool outer;
  };
  const Box boxes[] = {{0, 0, 8, 8, 8, false},   {16, 16, 8, 12, 4, false}, {40, 16, 4, 12, 4, false},
                       {32, 48, 4, 12, 4, false}, {0, 16, 4, 12, 4, false},  {16, 48, 4, 12, 4, false},
                       {32, 0, 8, 8, 8, true},    {16, 32, 8, 12, 4, true},  {40, 32, 4, 12, 4, true},
                       {48, 48, 4, 12, 4, true},  {0, 32, 4, 12, 4, true},   {0, 48, 4, 12, 4, true}};
  int on_faces[64][64] = {};
  for (const Box& b : boxes) {
    const int faces[6][4] = {{b.u + b.d, b.v, b.w, b.d},           {b.u + b.d + b.w, b.v, b.w, b.d},
                             {b.u, b.v + b.d, b.d, b.h},           {b.u + b.d, b.v + b.d, b.w, b.h},
                             {b.u + b.d + b.w, b.v + b.d, b.d, b.h}, {b.u + 2 * b.d + b.w, b.v + b.d, b.w, b.h}};
    for (const auto& f : faces) {
      for (int y = f[1]; y < f[1] + f[3]; ++y) {
        for (int x = f[0]; x < f[0] + f[2]; ++x) {
          EXPECT_EQ(alpha(x, y), b.outer ? 0 : 255) << x << "," << y;
          on_faces[y][x] = 1;
        }
      }
    }
  }
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      if (!on_faces[y][x]) {
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
      }
    }
  }
  // A figure, not one colour: the head's front differs from the shirt.
  EXPECT_NE(std::vector(pixels.begin() + (12 * 64 + 12) * 4, pixels.begin() + (12 * 64 + 12) * 4 + 3),
            std::vector(pixels.begin() + (24 * 64 + 24) * 4, pixels.begin() + (24 * 64 + 24) * 4 + 3));
}

}  // namespace
