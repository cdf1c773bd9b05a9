/*
 * Tests building and sending the tunnel path report. The JSON body has its keys in sorted order
 * and a missing latency as null. Sending returns quickly and only logs the outcome, whether the
 * report was accepted, refused with a status, or timed out. Each case uses a fresh rig so the
 * request count belongs to that case alone.
 */
#include "tunnel/path_report.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

// A fixed report with no latency and a pinned relay, shared by both tests.
tunnel::TunnelPathReport sample() {
  return {"0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt, "0.3.12", "unknown", "relay", true,
          "tunnel profile resolved: pinned-relay (...)", 5120};
}

TEST(PathReport, BodyKeysSorted) {
  EXPECT_EQ(tunnel::path_report_json(sample()).dump(),
            R"({"installId":"0f8fad5b-d9cb-469f-a165-70867728950e","latencyMs":null,"launcherVersion":"0.3.12",)"
            R"("natType":"unknown","path":"relay","pinnedRelay":true,)"
            R"x("profile":"tunnel profile resolved: pinned-relay (...)","timeToPathMs":5120})x");
}

TEST(PathReport, OutcomeIsOnlyLoggedAndBounded) {
  struct Case {
    nlohmann::json answer;  // scenario answer keys; empty: the real endpoint
    std::string logged;
  };
  const Case cases[] = {
      {nlohmann::json::object(), "tunnel: path report sent"},
      {{{"status", 500}}, "tunnel: path report not accepted (500 Internal Server Error); continuing"},
      {{{"delayMs", 5000}}, "tunnel: path report not sent ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    tunnel_test::TunnelRig rig;
    // A 300 ms timeout makes the case with a 5000 ms delay time out.
    rig.env->settings.path_report_timeout = 300ms;
    if (!c.answer.empty()) rig.world.answer(tunnel::kPathReportPath, c.answer);
    const auto start = std::chrono::steady_clock::now();
    tunnel::report_tunnel_path(rig.context(), sample());
    // The send returns well under 2 s even when the answer is delayed by 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(tunnel_test::logged(c.logged)) << testing::PrintToString(tunnel_test::log_lines());
    auto sent = rig.requests(tunnel::kPathReportPath);
    // Exactly one request in every case: a refused or timed-out report is not retried.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer player-token");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

}  // namespace
