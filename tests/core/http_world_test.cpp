// The local world's scenario answers, seen through the HTTP client.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "fakeworld/test_world.hpp"

namespace {

using core::HttpClient;
using core::HttpMethod;
using core::HttpRequest;
using fakeworld::TestWorld;
using nlohmann::json;

// Sends one request and records a non-fatal failure if the client returns an error instead of a
// response. In that case it returns a default-constructed response, so the caller's status and
// body checks also fail and the test keeps running.
core::HttpResponse ask(const HttpClient& client, HttpMethod method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  auto answer = client.send(r);
  EXPECT_TRUE(answer.has_value()) << answer.error().text();
  return answer.value_or(core::HttpResponse{});
}

// All cases share one world and one client and run in order, because the /flaky answers depend on
// how many requests that path has already received.
TEST(FakeWorld, ScenarioFileAnswersByMethodPathAndCallCount) {
  TestWorld world;
  ASSERT_TRUE(world.load_scenario_file(fakeworld::scenario_file("basic.json")));
  HttpClient client;
  struct Case {
    HttpMethod method;
    std::string path;
    int status;
    std::string body;
  };
  // The /hello rows show three things: a query string does not change matching, a longer path is
  // not matched by prefix, and the method is part of the route. The PUT to /flaky is answered from
  // the same sequence as the GETs, so both 503 answers are used up before the first 200.
  const std::vector<Case> cases = {
      {HttpMethod::Get, "/hello", 200, "hello from the world"},
      {HttpMethod::Get, "/hello?lang=en", 200, "hello from the world"},
      {HttpMethod::Get, "/hello/more", 404, "no route for GET /hello/more"},
      {HttpMethod::Post, "/hello", 404, "no route for POST /hello"},
      {HttpMethod::Post, "/v1/launcher/error-report", 204, ""},
      {HttpMethod::Get, "/v1/manifest", 200, R"({"minecraft":{"version":"1.21.1"}})"},
      {HttpMethod::Get, "/files/a/b.bin", 200, std::string("\x00\x01\x02\xff", 4)},
      // Each answer of a sequence serves its repeat count; the last one stays.
      {HttpMethod::Get, "/flaky", 503, ""},
      {HttpMethod::Put, "/flaky", 503, ""},
      {HttpMethod::Get, "/flaky", 200, "up"},
      {HttpMethod::Get, "/flaky", 200, "up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ask(client, c.method, world.url(c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // This request comes after the loop, so the log holds the 11 case requests plus this one, 12 in
  // all.
  auto manifest = ask(client, HttpMethod::Get, world.url("/v1/manifest"));
  EXPECT_EQ(manifest.headers.get("Content-Type"), "application/json");
  auto seen = world.requests();
  ASSERT_EQ(seen.size(), cases.size() + 1);
  EXPECT_EQ(seen[1].path, "/hello");
  EXPECT_EQ(seen[1].query, "lang=en");
}

// A handler registered for the path answers until answer() scripts the same path. From then on the
// scripted route wins, even though it was added later.
TEST(FakeWorld, ScenarioRoutesComeBeforeHandlers) {
  TestWorld world;
  world.handle("GET", "/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from the handler", "text/plain");
  });
  HttpClient client;
  EXPECT_EQ(ask(client, HttpMethod::Get, world.url("/v1/me")).body, "from the handler");
  world.answer("/v1/me", {{"status", 500}, {"body", "scripted failure"}});
  EXPECT_EQ(ask(client, HttpMethod::Get, world.url("/v1/me")).body, "scripted failure");
}

// The scenarios are fed to fakeworld::World as parsed JSON, and each must be refused with exactly
// the expected message. Routes and sequence answers are counted from 1.
TEST(FakeWorld, BrokenScenariosAreRefusedWithAReason) {
  struct Case {
    json scenario;
    std::string error;
  };
  // The misspelt "dealyMs" key checks that an unknown key is refused rather than ignored. "AAE"
  // has 3 characters, and "AA=A" has padding at offset 2, counted from 0.
  const std::vector<Case> cases = {
      {json::array(), "a scenario must be an object"},
      {{{"paths", json::array()}}, "unknown key \"paths\" in the scenario"},
      {{{"routes", {{{"body", "x"}}}}}, "route 1: a route needs a \"path\""},
      {{{"routes", {{{"path", "/a"}, {"dealyMs", 5}}}}}, "route 1: unknown key \"dealyMs\""},
      {{{"routes", {{{"path", "/a"}, {"delayMs", -1}}}}}, "route 1: \"delayMs\" must be a whole number of 0 or more"},
      {{{"routes", {{{"path", "/a"}, {"status", 42}}}}}, "route 1: \"status\" must be a number from 100 to 999"},
      {{{"routes", {{{"path", "/a"}, {"body", "x"}, {"json", 1}}}}},
       "route 1: give only one of \"body\", \"bodyBase64\" and \"json\""},
      {{{"routes", {{{"path", "/a"}, {"bodyBase64", "AAE"}}}}},
       "route 1: \"bodyBase64\": length is not a multiple of 4"},
      {{{"routes", {{{"path", "/a"}, {"bodyBase64", "AA=A"}}}}}, "route 1: \"bodyBase64\": bad character at 2"},
      {{{"routes", {{{"path", "/a"}, {"status", 200}, {"sequence", {{{"status", 500}}}}}}}},
       "route 1: a route with a \"sequence\" has no answer keys of its own"},
      {{{"routes", {{{"path", "/a"}, {"sequence", {{{"repeat", 0}}}}}}}},
       "route 1: sequence answer 1: \"repeat\" must be at least 1"},
  };
  fakeworld::World world;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    auto loaded = world.load_scenario(c.scenario);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(FakeWorld, StopEndsWaitingAnswersAndIdleConnections) {
  // A client holding an idle keep-alive connection and a request stuck in a
  // long delay must not keep stop() waiting for them.
#ifdef _WIN32
  GTEST_SKIP() << "the test world cannot cut accepted connections under Winsock";
#endif
  auto world = std::make_unique<TestWorld>();
  world->answer("/slow", {{"delayMs", 60000}});
  HttpClient client;
  ask(client, HttpMethod::Get, world->url("/nothing"));  // leaves an idle connection
  // The URL is copied into the lambda. The request can end before its 60-second delay only if
  // stop() cuts it, so send() must report an error.
  std::thread waiting([&, url = world->url("/slow")] {
    HttpRequest r;
    r.url = url;
    auto answer = client.send(r);
    EXPECT_FALSE(answer.has_value());
  });
  while (world->requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  world->stop();
  // join() returns only after send() gives up, so a stop() that waited for the delay would hold
  // the test for a full minute.
  waiting.join();
}

}  // namespace
