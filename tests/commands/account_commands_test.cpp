// The account commands against the local world's backend: arguments reach
// the calls, answers keep their shapes, and the ten ApiError commands reject
// with the object while the others reject with a text.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "fakeworld/backend_account.hpp"
#include "fakeworld/png_writer.hpp"
#include "fakeworld/test_world.hpp"
#include "harness.hpp"
#include "shell/temp_dir.hpp"

namespace {

using cmdtest::Json;
using fakeworld::AccountEndpoint;
using fakeworld::AccountFailure;

// The fixture runs the real command table against the fake world. SetUp installs the backend's
// routes and adds the demo account before building the app on the world's base URL and the
// dispatcher from the services. t and d are optional so they can be built in SetUp, after the
// backend is in place.
struct AccountCommands : ::testing::Test {
  fakeworld::TestWorld world;
  fakeworld::BackendAccount backend;
  std::optional<cmdtest::TestApp> t;
  // rec keeps what the quiet services record, such as the URLs given to the opener.
  std::shared_ptr<cmdtest::Recorded> rec = std::make_shared<cmdtest::Recorded>();
  shelltest::TempDir downloads;
  std::optional<commands::Dispatcher> d;

  void SetUp() override {
    backend.install(world);
    backend.add_account(fakeworld::BackendAccount::demo_account());
    t.emplace(world.base_url());
    auto services = cmdtest::quiet_services(rec);
    // This returns a "Downloads" subfolder of the temporary directory without creating it itself.
    services.downloads_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      return downloads.path() / "Downloads";
    };
    d.emplace(commands::build_commands(services));
  }
  // Runs one command on the JSON argument text and answers whether it succeeded, together with its
  // value or error. value() throws if no answer came back at all.
  std::pair<bool, Json> call(const std::string& name, std::string_view args) {
    return cmdtest::call(*d, t->app, name, args).value();
  }
};

// The name and the terms are set on one demo account. The profile returned by accept_legal must
// equal a fresh get_account_profile, showing both were stored.
TEST_F(AccountCommands, NameAndTermsFlow) {
  auto [ok, check] = call("check_username", R"({"token": "demo-token", "name": "Bataa", "lang": "mn"})");
  ASSERT_TRUE(ok) << check;
  EXPECT_EQ(check["available"], true);

  auto [claimed, profile] = call("claim_username", R"({"token": "demo-token", "name": "Bataa", "lang": "mn"})");
  ASSERT_TRUE(claimed) << profile;
  EXPECT_EQ(profile["username"], "Bataa");
  EXPECT_EQ(backend.account("demo-token")->username, "Bataa");

  auto [accepted, after] = call("accept_legal", R"({"token": "demo-token", "tosVersion": "2026-01"})");
  ASSERT_TRUE(accepted) << after;
  EXPECT_EQ(after["tos_version"], "2026-01");
  EXPECT_EQ(call("get_account_profile", R"({"token": "demo-token"})").second, after);
}

// claim_username and get_account_profile reject with the error object, whose keys come out sorted.
// get_account_status rejects with a plain string.
TEST_F(AccountCommands, RefusalsRejectWithTheirOwnKind) {
  backend.fail(AccountEndpoint::UsernameClaim, AccountFailure::Taken);
  auto [claimed, taken] = call("claim_username", R"({"token": "demo-token", "name": "Bataa", "lang": "en"})");
  EXPECT_FALSE(claimed);
  ASSERT_TRUE(taken.is_object()) << taken;
  EXPECT_EQ(taken["code"], "taken");
  EXPECT_EQ(taken["status"], 409);

  backend.fail(AccountEndpoint::Profile, AccountFailure::Unauthorized);
  auto [got, refused] = call("get_account_profile", R"({"token": "demo-token"})");
  EXPECT_FALSE(got);
  ASSERT_TRUE(refused.is_object()) << refused;
  EXPECT_EQ(refused["code"], "invalid_token");
  EXPECT_EQ(refused["status"], 401);
  std::vector<std::string> keys;
  for (const auto& [k, v] : refused.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"availableAt", "code", "message", "reason", "status"}));

  backend.fail(AccountEndpoint::AccountMe, AccountFailure::Unauthorized);
  auto [status_ok, text] = call("get_account_status", R"({"token": "demo-token"})");
  EXPECT_FALSE(status_ok);
  EXPECT_TRUE(text.is_string()) << text;
}

// The status answer has exactly two camelCase keys, and an uploaded 64x32 PNG comes back as the
// same base64. The null "back" slot is left out of the stored loadout, leaving only head.
TEST_F(AccountCommands, StatusSkinsAndInventory) {
  EXPECT_EQ(call("get_account_status", R"({"token": "demo-token"})").second.dump(),
            R"({"accountId":"acc-demo-0001","isAdmin":true})");

  const std::string png = core::base64::encode(fakeworld::make_png(64, 32));
  auto [uploaded, info] =
      call("upload_skin", R"({"token": "demo-token", "imageBase64": ")" + png + R"(", "variant": "slim"})");
  ASSERT_TRUE(uploaded) << info;
  auto [got, skin] = call("get_skin", R"({"token": "demo-token"})");
  ASSERT_TRUE(got) << skin;
  EXPECT_EQ(skin["imageBase64"], png);

  auto [put, inventory] =
      call("put_loadout", R"({"token": "demo-token", "lang": "en", "loadout": {"head": 102, "back": null}})");
  ASSERT_TRUE(put) << inventory;
  EXPECT_EQ(backend.account("demo-token")->loadout,
            (std::vector<std::pair<std::string, std::int64_t>>{{"head", 102}}));
  EXPECT_TRUE(call("get_entitlements", R"({"token": "demo-token", "lang": "mn"})").second.contains("items"));
}

TEST_F(AccountCommands, WebLinksGoToTheOpener) {
  // open_username_page resolves with null after handing one URL under the world's base to the
  // opener. An unknown token makes open_market_page reject with an object.
  EXPECT_EQ(call("open_username_page", R"({"token": "demo-token"})"), std::make_pair(true, Json(nullptr)));
  ASSERT_EQ(rec->opened.size(), 1u);
  EXPECT_TRUE(rec->opened[0].starts_with(world.base_url())) << rec->opened[0];

  auto [ok, error] = call("open_market_page", R"({"token": "nobody"})");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(error.is_object()) << error;
}

// The export writes a fixed file name in the downloads folder and answers its path. Text that is
// not base64 rejects with a string beginning "invalid image data: ".
TEST_F(AccountCommands, SkinExportGoesToTheDownloadsFolder) {
  const std::string png = core::base64::encode(fakeworld::make_png(64, 64));
  auto [ok, path] = call("export_skin_png", R"({"imageBase64": ")" + png + R"("})");
  ASSERT_TRUE(ok) << path;
  EXPECT_EQ(path, Json((downloads.path() / "Downloads" / "quarvelin-skin.png").string()));

  auto [bad, error] = call("export_skin_png", R"({"imageBase64": "not base64"})");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(error.get<std::string>().starts_with("invalid image data: ")) << error;
}

}  // namespace
