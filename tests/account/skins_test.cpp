/*
 * Tests the skin commands against a local account world. check_skin_png judges a PNG by the
 * dimensions in its header. upload_skin checks configuration, variant, base64 and size before a
 * single PUT. get_skin reads the skin record and then fetches the image when the record names a
 * path on the backend's host. Errors are compared as full strings naming the step and the URL, so
 * both the order of checks and their wording are pinned. AccountWorld supplies the config, client,
 * tokens and a backend whose endpoints can be made to fail.
 */
#include "account/skins.hpp"

#include <gtest/gtest.h>

#include "account_world.hpp"
#include "core/base64.hpp"

namespace {

using account_test::AccountWorld;
using account_test::kAliceToken;
using account_test::kBobToken;
using account_test::read_testdata;
using fakeworld::AccountEndpoint;
using fakeworld::AccountFailure;
using nlohmann::json;

// Reads a file from the skins folder of the test data.
std::string fixture(const std::string& name) { return read_testdata("skins/" + name); }

// Only the 64x64 and 64x32 layouts pass. A file cut after its header still passes, because only
// the first 24 bytes are read.
TEST(CheckSkinPng, AcceptsOnlyTheTwoSkinLayouts) {
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"skin-64x64.png", ""},
      {"skin-64x32.png", ""},
      {"skin-64x48.png", "skin must be a 64x64 (or legacy 64x32) PNG, got 64x48"},
      {"skin-128x128.png", "skin must be a 64x64 (or legacy 64x32) PNG, got 128x128"},
      {"skin-32x64.png", "skin must be a 64x64 (or legacy 64x32) PNG, got 32x64"},
      {"cut-header.png", "file is not a valid PNG"},
      // Only the first 24 bytes are judged.
      {"cut-body.png", ""},
  };
  for (const auto& c : cases) {
    auto result = account::check_skin_png(fixture(c.file));
    EXPECT_EQ(result.has_value() ? "" : result.error(), c.error) << c.file;
  }
  std::string not_png = fixture("skin-64x64.png");
  // Changing the second byte breaks the PNG signature, which is rejected like a cut header.
  not_png[1] = 'Q';
  EXPECT_EQ(account::check_skin_png(not_png).error(), "file is not a valid PNG");
  EXPECT_EQ(account::check_skin_png("").error(), "file is not a valid PNG");
}

// The cases follow the order of checks inside upload_skin: a missing skins section, then the
// exact, case-sensitive variant, then base64, then size, then the PNG header. The "!!" image shows
// that the earlier checks win over bad data.
TEST(UploadSkin, ChecksEverythingBeforeSending) {
  AccountWorld w;
  const std::string good = core::base64::encode(fixture("skin-64x64.png"));
  std::string exactly_max = fixture("skin-64x64.png");
  // Exactly kMaxSkinBytes must still pass; one_over is one byte more and must be refused by size.
  exactly_max.resize(account::kMaxSkinBytes, '\0');
  std::string one_over = exactly_max + '\0';
  struct Case {
    std::string name;
    bool configured;
    std::string variant, image, error;
  };
  const Case cases[] = {
      {"no section comes first", false, "tall", "!!", "backend.skins.mePath is not configured"},
      {"variant before data", true, "tall", "!!", "unknown skin variant: tall"},
      {"variant letter case", true, "Classic", good, "unknown skin variant: Classic"},
      {"variant trailing blank", true, "slim ", good, "unknown skin variant: slim "},
      {"data URL prefix", true, "classic", "data:image/png;base64," + good,
       "invalid image data: Invalid symbol 58, offset 4."},
      {"padding missing", true, "classic", good.substr(0, good.find('=')), "invalid image data: Invalid padding"},
      {"line break", true, "classic", good.substr(0, 8) + "\n" + good.substr(8),
       "invalid image data: Invalid symbol 10, offset 8."},
      {"blank", true, "classic", " " + good, "invalid image data: Invalid symbol 32, offset 0."},
      {"stray bits in the last symbol", true, "classic",
       "iVBORw0KGgp=", "invalid image data: Invalid last symbol 112, offset 10."},
      {"empty", true, "classic", "", "file is not a valid PNG"},
      {"one byte over", true, "classic", core::base64::encode(one_over),
       "skin file too large (65537 bytes, max 65536)"},
      // A 64x64 header padded with zeros: the check reads the header only.
      {"exactly the maximum goes on to the PNG check", true, "slim", core::base64::encode(exactly_max), ""},
      {"wrong size", true, "classic", core::base64::encode(fixture("skin-64x48.png")),
       "skin must be a 64x64 (or legacy 64x32) PNG, got 64x48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::AppConfig config = w.config;
    // Removing the skins section is the only way the "not configured" case is reached.
    if (!c.configured) config.backend.skins.reset();
    auto result = account::upload_skin(w.client, config, kBobToken, c.image, c.variant);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // One request in all: only the valid case may reach the server, so every refusal happened before
  // sending.
  EXPECT_EQ(w.world.requests().size(), 1u);
}

TEST(UploadSkin, PutsThePngWithItsVariantAndAnswersTheRecord) {
  AccountWorld w;
  const std::string png = fixture("skin-64x32.png");
  auto info = account::upload_skin(w.client, w.config, kAliceToken, core::base64::encode(png), "slim");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->account_id, "acc-alice");
  EXPECT_TRUE(info->has_skin);
  EXPECT_EQ(info->variant, "slim");
  auto seen = w.asked("/v1/skins/me");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The variant travels in the query string and the body is the raw PNG, not base64.
  EXPECT_EQ(seen[0].query, "variant=slim");
  EXPECT_EQ(seen[0].header("Content-Type"), "image/png");
  EXPECT_EQ(seen[0].body, png);
  EXPECT_EQ(w.backend.account(kAliceToken)->skin_png, png);

  auto answer = account::skin_info_to_json(*info);
  // Six keys with accountId first; a username field missing from the record is written as null.
  EXPECT_EQ(answer.size(), 6u);
  EXPECT_EQ(answer.begin().key(), "accountId");
  EXPECT_EQ(answer["minecraftUsername"], nullptr);
}

// The configured path is used as it is, and "?variant=…" is appended after its own query, which
// gives a second question mark; the local server answers that with 400.
TEST(UploadSkin, AConfiguredQueryGetsASecondQuestionMark) {
  AccountWorld w;
  w.config.backend.skins = shell::SkinsConfig{"/v1/skins/me?v=2"};
  auto info =
      account::upload_skin(w.client, w.config, kBobToken, core::base64::encode(fixture("skin-64x64.png")), "classic");
  // The local server turns such a target down itself; the address asked is
  // what matters here.
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "server rejected skin upload: HTTP status client error (400 Bad Request) for url (" +
                              w.world.url("/v1/skins/me?v=2?variant=classic") + ")");
}

// Each kind of failure from the skin PUT maps to its own error text carrying the full request URL.
TEST(UploadSkin, RefusedOrUnreadableAnswers) {
  AccountWorld w;
  const std::string url = w.world.url("/v1/skins/me?variant=classic");
  const std::string image = core::base64::encode(fixture("skin-64x64.png"));
  struct Case {
    AccountFailure failure;
    std::string error;
  };
  const Case cases[] = {
      {AccountFailure::Unauthorized,
       "server rejected skin upload: HTTP status client error (401 Unauthorized) for url (" + url + ")"},
      {AccountFailure::Malformed,
       "failed to parse skin upload response: error decoding response body for url (" + url + ")"},
      {AccountFailure::Drop, "failed to reach " + url + ": error sending request for url (" + url + ")"},
  };
  for (const auto& c : cases) {
    w.backend.fail(AccountEndpoint::SkinPut, c.failure);
    auto result = account::upload_skin(w.client, w.config, kBobToken, image, "classic");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(GetSkin, FetchesTheImageOfTheRecord) {
  AccountWorld w;
  auto skin = account::get_skin(w.client, w.config, kBobToken);
  ASSERT_TRUE(skin.has_value()) << skin.error();
  const std::string png = w.backend.account(kBobToken)->skin_png;
  EXPECT_EQ(skin->image_base64, core::base64::encode(png));
  auto answer = account::skin_with_image_to_json(*skin);
  std::vector<std::string> keys;
  // The key order of the answer is checked as well, with imageBase64 last.
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "hasSkin", "variant", "updatedAt", "imagePath",
                                            "minecraftUsername", "imageBase64"}));
  auto image = w.asked("/v1/skins/image/acc-bob.png");
  ASSERT_EQ(image.size(), 1u);
  // The image request carries the same bearer token as the record request.
  EXPECT_EQ(image[0].header("Authorization"), std::string("Bearer ") + kBobToken);
}

TEST(GetSkin, ARecordWithoutImagePathNeedsNoSecondRequest) {
  AccountWorld w;
  auto skin = account::get_skin(w.client, w.config, kAliceToken);
  ASSERT_TRUE(skin.has_value()) << skin.error();
  EXPECT_FALSE(skin->info.has_skin);
  EXPECT_EQ(account::skin_with_image_to_json(*skin)["imageBase64"], nullptr);
  // The record alone was fetched; no image request followed.
  EXPECT_EQ(w.world.requests().size(), 1u);

  // "hasSkin" true without a path: still no image.
  w.world.answer("/v1/skins/me",
                 {{"json", {{"accountId", "a"}, {"hasSkin", true}, {"variant", "slim"}, {"imagePath", nullptr}}}});
  // Even with hasSkin true, a null imagePath means no image is fetched.
  skin = account::get_skin(w.client, w.config, kAliceToken);
  ASSERT_TRUE(skin.has_value());
  EXPECT_FALSE(skin->image_base64.has_value());
}

// The image path is followed even when hasSkin is false; the image bytes are returned
// base64-encoded without being checked as PNG.
TEST(GetSkin, AnImagePathIsFollowedWhateverHasSkinSays) {
  AccountWorld w;
  // Replaces the world's routes so both the record and the image come from these entries.
  w.world.use({{"routes",
                json::array({
                    {{"path", "/v1/skins/me"},
                     {"json", {{"accountId", "a"}, {"hasSkin", false}, {"variant", "x"}, {"imagePath", "/img?id=1"}}}},
                    {{"path", "/img"}, {"bodyBase64", "AAEC/w=="}},
                })}});
  auto skin = account::get_skin(w.client, w.config, kBobToken);
  ASSERT_TRUE(skin.has_value()) << skin.error();
  // The bytes as they came, whatever they are.
  EXPECT_EQ(skin->image_base64, "AAEC/w==");
}

// A failure in either the record request or the image request fails the whole get_skin, each with
// its own prefix.
TEST(GetSkin, AFailingImageFailsTheWholeCommand) {
  AccountWorld w;
  const std::string record_url = w.world.url("/v1/skins/me");
  const std::string image_url = w.world.url("/v1/skins/image/acc-bob.png");
  struct Case {
    AccountEndpoint endpoint;
    AccountFailure failure;
    std::string error;
  };
  const Case cases[] = {
      {AccountEndpoint::SkinGet, AccountFailure::ServerHtml,
       "server rejected skin info request: HTTP status server error (500 Internal Server Error) for url (" +
           record_url + ")"},
      {AccountEndpoint::SkinGet, AccountFailure::Malformed,
       "failed to parse skin info: error decoding response body for url (" + record_url + ")"},
      {AccountEndpoint::SkinGet, AccountFailure::Drop,
       "failed to reach " + record_url + ": error sending request for url (" + record_url + ")"},
      {AccountEndpoint::SkinImage, AccountFailure::Unauthorized,
       "server rejected skin image request: HTTP status client error (401 Unauthorized) for url (" + image_url + ")"},
      {AccountEndpoint::SkinImage, AccountFailure::CutBody,
       "failed to read skin image: request or response body error for url (" + image_url + ")"},
      {AccountEndpoint::SkinImage, AccountFailure::Drop,
       "failed to reach " + image_url + ": error sending request for url (" + image_url + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Failures are cleared first, so each case fails only its own endpoint.
    w.backend.clear_failures();
    w.backend.fail(c.endpoint, c.failure);
    auto result = account::get_skin(w.client, w.config, kBobToken);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// The image path is joined to the base address: anything but a plain path
// could make that address name another host, which would get the token.
TEST(GetSkin, RefusesImagePathsThatLeaveTheBackendsHost) {
  AccountWorld w;
  // Each path is refused before any image request is made: most lack a leading slash, one starts
  // with two slashes, and an empty path is refused too.
  const std::string paths[] = {"@evil.example/skin.png",
                               ".evil.example/skin.png",
                               "//evil.example/skin.png",
                               ":80@evil.example/x",
                               "skin.png",
                               ""};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    w.world.clear_requests();
    w.world.answer("/v1/skins/me",
                   {{"json", {{"accountId", "a"}, {"hasSkin", true}, {"variant", "classic"}, {"imagePath", path}}}});
    auto result = account::get_skin(w.client, w.config, kBobToken);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "refused skin image path \"" + path + "\": it must be a path on the backend's host");
    // Only the record request reached the world.
    EXPECT_EQ(w.world.requests().size(), 1u);
  }
  // With routes cleared, the backend's ForeignImage failure makes the record name an image
  // elsewhere, and that is refused too.
  w.world.use(json::object());
  w.backend.fail(AccountEndpoint::SkinGet, AccountFailure::ForeignImage);
  EXPECT_FALSE(account::get_skin(w.client, w.config, kBobToken).has_value());
}

TEST(GetSkin, AnswersThatNeverComeEndAtTheBound) {
  AccountWorld w;
  // A 300 ms transfer bound against an image that stalls 10 seconds, so the read ends at the bound
  // with a body error.
  w.timeouts.transfer = std::chrono::milliseconds(300);
  const std::string image_url = w.world.url("/v1/skins/image/acc-bob.png");
  w.world.answer("/v1/skins/image/acc-bob.png", {{"bodyBase64", "AAEC/w=="}, {"stallMs", 10000}});
  auto result = account::get_skin(w.client, w.config, kBobToken, w.timeouts);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to read skin image: request or response body error for url (" + image_url + ")");
}

}  // namespace
