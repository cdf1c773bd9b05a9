// The report commands hand the page's text to the report and post it to the
// configured backend.
#include <gtest/gtest.h>

#include "fakeworld/error_report.hpp"
#include "fakeworld/test_world.hpp"
#include "harness.hpp"

namespace {

using cmdtest::Json;

TEST(ErrorReportCommands, PreviewAndSendUseThePagesText) {
  fakeworld::TestWorld world;
  // Registers the report endpoint on the fake server; TestApp's API base URL points at that
  // server, so the send command posts there.
  fakeworld::add_error_report_endpoint(world);
  cmdtest::TestApp t(world.base_url());
  commands::Dispatcher d(commands::build_commands(cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>())));

  auto [ok, preview] = *cmdtest::call(d, t.app, "preview_error_report", R"({"errorText": "Play failed"})");
  ASSERT_TRUE(ok) << preview;
  EXPECT_EQ(preview["errorText"], Json("Play failed"));

  // A sent report answers ok with null, and the server records exactly one request whose JSON body
  // carries the page's text unchanged.
  EXPECT_EQ(*cmdtest::call(d, t.app, "send_error_report", R"({"errorText": "Play failed"})"),
            std::make_pair(true, Json(nullptr)));
  auto requests = world.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body)["errorText"], Json("Play failed"));

  // Once the endpoint answers 500, the send becomes an error whose text carries the server's
  // status line.
  world.answer("/v1/launcher/error-report", {{"status", 500}});
  EXPECT_EQ(*cmdtest::call(d, t.app, "send_error_report", R"({"errorText": "x"})"),
            std::make_pair(false, Json("report server answered 500 Internal Server Error")));
}

}  // namespace
