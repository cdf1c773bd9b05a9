// The HTTP client against a real server on loopback.
#include "core/http.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/clock.hpp"
#include "core/net.hpp"
#include "fakeworld/test_world.hpp"
#include "misbehaving_peer.hpp"
#include "time_scale.hpp"

namespace {

using core::HttpClient;
using core::HttpErrorKind;
using core::HttpMethod;
using core::HttpRequest;
using core::HttpSettings;
using fakeworld::TestWorld;
using nlohmann::json;
using namespace std::chrono_literals;

// The connect bound is 2 s and the poll interval 5 ms; every other setting keeps its default, so
// tests that need other bounds change them on a copy.
HttpSettings quick_settings() {
  HttpSettings s;
  s.connect_timeout = 2s;
  s.poll_interval = 5ms;
  return s;
}

// Only the url is set; method and the remaining fields keep HttpRequest's defaults.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A port on which nothing listens.
int closed_port() {
  // Binding to port 0 lets the system pick a free loopback port, and since the socket is bound but
  // never listens, a connection to that port is refused. On any failure the function returns 0.
  auto s = core::net::open_socket(core::net::SocketKind::Stream);
  if (!s.valid() || core::net::bind_loopback(s.get(), 0) != 0) return 0;
  return core::net::local_port(s.get()).value_or(0);
}

std::string kind_text(HttpErrorKind kind) {
  // An empty url gives the kind's bare text with no " for url (...)" suffix, which the tests
  // extend themselves.
  return core::make_http_error(kind, "").message;
}

class HttpTest : public ::testing::Test {
 protected:
  // Each test gets its own loopback server: answer and handle set its replies, and requests lists
  // what it received.
  TestWorld world;
  HttpClient client{quick_settings()};
};

// ---------------------------------------------------------------------------
// Failures: what went wrong decides the kind and the text.

struct FailureCase {
  const char* name;
  // Keys used here: delayMs holds back the head, stallMs sends the head and then waits,
  // cutAfterBytes ends the body early, and closeBeforeHead closes before any head.
  json answer;  // for /x; null: ask a closed port
  std::string url_path = "/x";
  std::optional<std::chrono::milliseconds> timeout{};
  // Both stall bounds default to a minute, far past any case, so only a case that lowers one can
  // trip it.
  std::chrono::milliseconds low_speed_time{60'000};
  std::chrono::milliseconds first_byte_time{60'000};
  HttpErrorKind kind;
  bool timed_out = false;
  core::HttpFailure failure = core::HttpFailure::Other;
  // What exchange_error_text adds to the text.
  std::string cause = "";
};

TEST_F(HttpTest, FailuresGiveTheirKindAndText) {
  // The ftp address points at the live test server, so the refusal comes from the scheme and not
  // from a dead port.
  const std::string ftp = fmt::format("ftp://127.0.0.1:{}/x", world.port());
  // Worked reading: "no head before the time-out" holds the head 5000 ms against a 200 ms request
  // time-out, so the failure comes while sending, as Request with TimedOut. The case with
  // low_speed_time 500 ms instead reports Stalled and names its 500 ms window.
  const std::vector<FailureCase> cases = {
      {.name = "connection refused", .answer = nullptr, .kind = HttpErrorKind::Request,
       .failure = core::HttpFailure::Refused, .cause = " (connection refused)"},
      {.name = "closed before the head", .answer = {{"closeBeforeHead", true}}, .kind = HttpErrorKind::Request},
      {.name = "body cut short", .answer = {{"body", std::string(100, 'a')}, {"cutAfterBytes", 10}},
       .kind = HttpErrorKind::Body},
      {.name = "no head before the time-out", .answer = {{"delayMs", 5000}, {"body", "late"}}, .timeout = 200ms,
       .kind = HttpErrorKind::Request, .timed_out = true, .failure = core::HttpFailure::TimedOut,
       .cause = " (timed out)"},
      {.name = "body stalls past the time-out", .answer = {{"stallMs", 5000}, {"body", "late"}}, .timeout = 500ms,
       .kind = HttpErrorKind::Body, .timed_out = true, .failure = core::HttpFailure::TimedOut,
       .cause = " (timed out)"},
      {.name = "head, then nothing for the stall window", .answer = {{"stallMs", 5000}, {"body", "late"}},
       .low_speed_time = 500ms, .kind = HttpErrorKind::Body, .timed_out = true,
       .failure = core::HttpFailure::Stalled, .cause = " (stalled: no data for 500 ms)"},
      {.name = "no first byte in time", .answer = {{"delayMs", 5000}}, .first_byte_time = 200ms,
       .kind = HttpErrorKind::Request, .timed_out = true, .failure = core::HttpFailure::Stalled,
       .cause = " (stalled: no answer for 200 ms)"},
      {.name = "redirect loop", .answer = {{"status", 302}, {"headers", {{"Location", "/x"}}}},
       .kind = HttpErrorKind::Redirect},
      {.name = "redirect to a file", .answer = {{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}},
       .kind = HttpErrorKind::Redirect},
      {.name = "redirect to ftp", .answer = {{"status", 301}, {"headers", {{"Location", ftp}}}},
       .kind = HttpErrorKind::Redirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSettings settings = quick_settings();
    settings.low_speed_time = c.low_speed_time;
    settings.first_byte_time = c.first_byte_time;
    // A new client per case takes that case's stall bounds and starts with no connection left over
    // from an earlier failure.
    HttpClient fresh(settings);
    std::string url;
    if (c.answer.is_null()) {
      url = fmt::format("http://127.0.0.1:{}/x", closed_port());
    } else {
      // Every case with an answer rewrites /x, so the previous case's behaviour does not carry
      // over.
      world.answer("/x", c.answer);
      url = world.url(c.url_path);
    }
    auto request = get(url);
    request.timeout = c.timeout;
    auto r = fresh.send(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().detail;
    EXPECT_EQ(r.error().timed_out, c.timed_out) << r.error().detail;
    EXPECT_FALSE(r.error().cancelled);
    // A redirect error names the address that sent the redirect, not where it pointed.
    EXPECT_EQ(r.error().text(), fmt::format("{} for url ({})", kind_text(c.kind), url));
    EXPECT_EQ(r.error().failure, c.failure);
    // exchange_error_text is text() plus the cause in parentheses, and it adds nothing when the
    // failure is Other.
    EXPECT_EQ(core::exchange_error_text(r.error()), r.error().text() + c.cause);
  }
}

TEST_F(HttpTest, TlsToAPlainServerFailsBeforeTheHead) {
  auto url = fmt::format("https://127.0.0.1:{}/x", world.port());
  auto r = client.send(get(url));
  ASSERT_FALSE(r.has_value());
  // The TLS handshake fails against plain HTTP, so the error belongs to the sending phase, before
  // any head.
  EXPECT_EQ(r.error().text(), "error sending request for url (" + url + ")");
}

// ---------------------------------------------------------------------------
// Requests that cannot be built are refused before anything is sent.

TEST_F(HttpTest, UnbuildableRequestsAreRefusedUnsent) {
  const std::string base = world.base_url();
  struct Case {
    const char* name;
    std::string url;
    core::HttpHeaders headers;
    std::string text;
  };
  // An address that parses appears in the text; the first four cases never yield a usable address,
  // so their text has no suffix.
  const std::string with_url = "builder error for url (" + base + "/x)";
  // Header values may not hold CR, LF, NUL, other control bytes or DEL; names may not be empty or
  // contain blanks, colons or line breaks.
  const std::vector<Case> cases = {
      {"not an address", "not a url", {}, "builder error"},
      {"empty address", "", {}, "builder error"},
      {"line break in the address", base + "/x\r\nX-Evil: 1", {}, "builder error"},
      {"NUL in the address", base + std::string("/x\0/y", 5), {}, "builder error"},
      {"ftp scheme", fmt::format("ftp://127.0.0.1:{}/x", world.port()), {},
       fmt::format("builder error for url (ftp://127.0.0.1:{}/x)", world.port())},
      {"file scheme", "file:///etc/passwd", {}, "builder error for url (file:///etc/passwd)"},
      {"CR LF in a value", base + "/x", {{"X-A", "a\r\nX-Injected: 1"}}, with_url},
      {"LF in a value", base + "/x", {{"X-A", "a\nb"}}, with_url},
      {"NUL in a value", base + "/x", {{"X-A", std::string("a\0b", 3)}}, with_url},
      {"control byte in a value", base + "/x", {{"X-A", "a\x01"}}, with_url},
      {"DEL in a value", base + "/x", {{"X-A", "a\x7f"}}, with_url},
      {"CR LF in a name", base + "/x", {{"X-A\r\nX-B", "1"}}, with_url},
      {"blank in a name", base + "/x", {{"X A", "1"}}, with_url},
      {"colon in a name", base + "/x", {{"X-A:", "1"}}, with_url},
      {"empty name", base + "/x", {{"", "1"}}, with_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = get(c.url);
    request.headers = c.headers;
    auto r = client.send(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Builder);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Not one case reached the server: every one was refused before connecting.
  EXPECT_TRUE(world.requests().empty());
}

// ---------------------------------------------------------------------------
// Statuses: the client hands every status over; callers refuse with a text.

TEST_F(HttpTest, RefusedStatusesReadWithTheirReasonPhrase) {
  struct Case {
    int status;
    std::string text;  // before " for url (...)"
  };
  const std::vector<Case> cases = {
      {404, "HTTP status client error (404 Not Found)"},
      {401, "HTTP status client error (401 Unauthorized)"},
      {503, "HTTP status server error (503 Service Unavailable)"},
      {599, "HTTP status server error (599 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    world.answer("/s", {{"status", c.status}, {"body", "refused"}});
    // The client returns 4xx and 5xx answers as successes with their body; only error_for_status
    // turns them into errors.
    auto r = client.send(get(world.url("/s")));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "refused");
    // error_for_status yields a Status error carrying the number and the address the answer came
    // from.
    auto refused = core::error_for_status(std::move(*r));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Status);
    EXPECT_EQ(refused.error().status, c.status);
    EXPECT_EQ(refused.error().text(), c.text + " for url (" + world.url("/s") + ")");
  }
}

// ---------------------------------------------------------------------------
// What the server receives.

TEST_F(HttpTest, MethodBodyAndHeadersArriveAsSent) {
  // The body holds a NUL, CR LF and 0xff, so any text handling on the way would alter it.
  const std::string binary("a\0b\r\n\xff", 6);
  struct Case {
    HttpMethod method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {HttpMethod::Get, ""},
      {HttpMethod::Post, binary},
      {HttpMethod::Post, ""},
      {HttpMethod::Put, binary},
      {HttpMethod::Delete, ""},
      {HttpMethod::Delete, "gone"},
  };
  // The "*" pattern makes this answer cover /api/item.
  world.answer("/api/*", {{"body", "ok"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {} body bytes", core::method_name(c.method), c.body.size()));
    // Each case starts from an empty request log, so seen[0] is this case's request.
    world.clear_requests();
    HttpRequest request;
    request.method = c.method;
    request.url = world.url("/api/item?q=a%20b&x=1");
    request.body = c.body;
    request.headers = {{"Authorization", "Bearer tok"}, {"X-Tab", "a\tb"}};
    auto r = client.send(request);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto seen = world.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, core::method_name(c.method));
    // The target arrives exactly as written, with its existing %20 escape and its query.
    EXPECT_EQ(seen[0].target, "/api/item?q=a%20b&x=1");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    // A tab inside a header value is allowed and passes unchanged, unlike the control bytes
    // refused earlier.
    EXPECT_EQ(seen[0].header("X-Tab"), "a\tb");
    // Nothing the caller did not ask for.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
    // Content-Length is checked only for POST and PUT, including their empty bodies.
    if (c.method == HttpMethod::Post || c.method == HttpMethod::Put) {
      EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(HttpTest, NonAsciiPathAndQueryArePercentEncoded) {
  world.answer("/files/*", {{"body", "ok"}});
  // The raw non-ASCII bytes in path and query go out as a %XX escape per byte, while the %41
  // already present stays as it is.
  auto r = client.send(get(world.url("/files/\xc3\xbc.txt?name=\xc3\xa9t\xc3\xa9&x=%41")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The hex digits' letter case is libcurl's choice; both mean the same.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(lower(world.requests().at(0).target), "/files/%c3%bc.txt?name=%c3%a9t%c3%a9&x=%41");
  // r->url reports the address as sent, with the escapes included.
  EXPECT_EQ(lower(r->url), world.url("/files/%c3%bc.txt?name=%c3%a9t%c3%a9&x=%41"));
}

TEST_F(HttpTest, CallerContentTypeIsKept) {
  world.answer("/json", {{"body", "{}"}});
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = world.url("/json");
  request.body = R"({"a":1})";
  request.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(client.send(request).has_value());
  EXPECT_EQ(world.requests().at(0).header("Content-Type"), "application/json");
}

// ---------------------------------------------------------------------------
// Answers.

TEST_F(HttpTest, AnnouncedLengthIsReportedOnlyWhenAnnounced) {
  world.handle("GET", "/chunked", [](const httplib::Request&, httplib::Response& res) {
    // The provider writes the whole seven-byte body at offset 0 and ends the stream on the next
    // call, so the reply is chunked without a Content-Length.
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("chunked", 7);
      } else {
        sink.done();
      }
      return true;
    });
  });
  world.answer("/sized", {{"body", "twelve bytes"}, {"headers", {{"X-Reply", "yes"}}}});

  auto sized = client.send(get(world.url("/sized")));
  ASSERT_TRUE(sized.has_value()) << sized.error().text();
  // "twelve bytes" is 12 bytes long, which is the announced Content-Length.
  EXPECT_EQ(sized->content_length, 12u);
  // Header lookup ignores case; the server sent X-Reply.
  EXPECT_EQ(sized->headers.get("x-reply"), "yes");
  EXPECT_EQ(sized->url, world.url("/sized"));

  auto chunked = client.send(get(world.url("/chunked")));
  ASSERT_TRUE(chunked.has_value()) << chunked.error().text();
  EXPECT_EQ(chunked->body, "chunked");
  EXPECT_EQ(chunked->content_length, std::nullopt);
}

TEST_F(HttpTest, RedirectsAreFollowedUpToTen) {
  // /hop/N sends the client to /hop/N-1; /hop/0 answers.
  world.handle("GET", "/hop/*", [](const httplib::Request& req, httplib::Response& res) {
    // substr(5) skips the five characters of "/hop/", leaving N.
    int n = std::stoi(req.path.substr(5));
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect(fmt::format("/hop/{}", n - 1));
    }
  });
  // From /hop/10 there are ten redirects before /hop/0 answers, which is the most allowed; /hop/11
  // needs eleven and fails.
  auto ten = client.send(get(world.url("/hop/10")));
  ASSERT_TRUE(ten.has_value()) << ten.error().text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->url, world.url("/hop/0"));

  auto eleven = client.send(get(world.url("/hop/11")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, HttpErrorKind::Redirect);
  // Only the /hop/ prefix is checked, so the text may name whichever hop the client gave up at.
  EXPECT_TRUE(eleven.error().text().starts_with("error following redirect for url (" + world.url("/hop/")))
      << eleven.error().text();
}

TEST_F(HttpTest, ConnectionIsReusedForTheNextRequest) {
  world.answer("/a", {{"body", "a"}});
  ASSERT_TRUE(client.send(get(world.url("/a"))).has_value());
  ASSERT_TRUE(client.send(get(world.url("/a"))).has_value());
  auto seen = world.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The same client port on both requests means both used one connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

// ---------------------------------------------------------------------------
// Streaming.

TEST_F(HttpTest, StreamedBodyArrivesInChunksAfterTheHead) {
  std::string body(300 * 1024, '\0');
  // Each byte depends on its position (i × 7 mod 251), so a lost, repeated or misordered chunk
  // changes the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  world.handle("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  std::string received;
  int heads = 0;
  int chunks = 0;
  std::optional<std::uint64_t> announced;
  auto head = client.send_streaming(
      get(world.url("/big")),
      [&](const core::HttpHead& h) {
        ++heads;
        announced = h.content_length;
        // The head callback runs before the first chunk arrives.
        EXPECT_EQ(chunks, 0);
        return true;
      },
      [&](std::string_view chunk) {
        ++chunks;
        received.append(chunk);
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(heads, 1);
  // 300 KiB arrives in more than one call.
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(announced, body.size());
  // EXPECT_TRUE over == avoids printing both 300 KiB bodies when they differ.
  EXPECT_TRUE(received == body);
}

TEST_F(HttpTest, StreamingStopsWhenACallbackSaysNo) {
  world.answer("/big", {{"body", std::string(512 * 1024, 'z')}});
  struct Case {
    const char* name;
    bool refuse_head;
  };
  // Refusing the head stops the transfer before any chunk; refusing the first chunk stops it after
  // exactly that one.
  for (auto c : {Case{"head refused", true}, Case{"first chunk refused", false}}) {
    SCOPED_TRACE(c.name);
    int chunks = 0;
    auto r = client.send_streaming(
        get(world.url("/big")), [&](const core::HttpHead&) { return !c.refuse_head; },
        [&](std::string_view) {
          ++chunks;
          return false;
        });
    ASSERT_FALSE(r.has_value());
    // A callback's refusal is reported as a cancellation in the body phase, even when it was the
    // head that was refused.
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
    EXPECT_EQ(chunks, c.refuse_head ? 0 : 1);
  }
  // The client stays usable after an aborted transfer.
  EXPECT_TRUE(client.send(get(world.url("/big"))).has_value());
}

TEST_F(HttpTest, CutStreamDeliversHeadAndReceivedBytesThenFails) {
  // The server announces 1000 bytes but stops after 100; the head and those 100 bytes still reach
  // the callbacks before the Body error.
  world.answer("/cut", {{"body", std::string(1000, 'c')}, {"cutAfterBytes", 100}});
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  auto r = client.send_streaming(
      get(world.url("/cut")),
      [&](const core::HttpHead& h) {
        announced = h.content_length;
        return true;
      },
      [&](std::string_view chunk) {
        received += chunk.size();
        return true;
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
  EXPECT_EQ(announced, 1000u);
  EXPECT_EQ(received, 100u);
}

TEST_F(HttpTest, CancelFlagStopsTheTransferFromAnotherThread) {
  struct Case {
    const char* name;
    json answer;
    HttpErrorKind kind;
  };
  // The 30 s delays mean only the cancel can end either case within the test's time.
  const std::vector<Case> cases = {
      {"waiting for the head", {{"delayMs", 30000}, {"body", "x"}}, HttpErrorKind::Request},
      {"reading the body", {{"stallMs", 30000}, {"body", "x"}}, HttpErrorKind::Body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.answer("/slow", c.answer);
    world.clear_requests();
    std::atomic<bool> cancel{false};
    std::atomic<bool> head_seen{false};
    auto request = get(world.url("/slow"));
    // request.cancel points at the flag that the canceller thread sets.
    request.cancel = &cancel;
    std::thread canceller([&] {
      // Cancel once the transfer is surely in the phase under test.
      while (c.kind == HttpErrorKind::Body ? !head_seen.load() : world.requests().empty()) {
        std::this_thread::sleep_for(1ms);
      }
      cancel = true;
    });
    auto r = client.send_streaming(
        request,
        [&](const core::HttpHead&) {
          head_seen = true;
          return true;
        },
        [](std::string_view) { return true; });
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled);
    // A cancellation is reported as cancelled and never as timed out.
    EXPECT_FALSE(r.error().timed_out);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(head_seen.load(), c.kind == HttpErrorKind::Body);
  }
}

TEST_F(HttpTest, CancelledBeforeSendingSendsNothing) {
  // The flag is set before send, so the client refuses at once.
  std::atomic<bool> cancel{true};
  auto request = get(world.url("/x"));
  request.cancel = &cancel;
  auto r = client.send(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(world.requests().empty());
}

// ---------------------------------------------------------------------------
// One client, many threads.

TEST_F(HttpTest, OneClientServesManyThreadsAtOnce) {
  world.handle("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The handler copies X-Id into X-Echo and returns the request body, so each thread can tell
    // whether it got its own answer.
    res.set_header("X-Echo", req.get_header_value("X-Id"));
    res.set_content(req.body, "text/plain");
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  // Each thread writes only its own slot, so no lock is needed; a later problem in a thread
  // overwrites an earlier one.
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = world.url("/echo");
        // Bodies grow by 97 bytes per request, from the bare prefix up to 24 × 97 = 2328 extra
        // bytes.
        request.body = fmt::format("thread {} request {} ", t, i) + std::string(static_cast<std::size_t>(i * 97), 'p');
        request.headers = {{"X-Id", fmt::format("{}-{}", t, i)}};
        auto r = client.send(request);
        if (!r) {
          problems[t] = r.error().text() + " / " + r.error().detail;
        } else if (r->body != request.body || r->headers.get("X-Echo") != fmt::format("{}-{}", t, i)) {
          problems[t] = fmt::format("crossed answer for {}-{}", t, i);
        } else {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  // 8 threads × 25 requests give 200 good answers.
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// ---------------------------------------------------------------------------
// Descriptors: a child started while a transfer runs must not inherit it.

TEST_F(HttpTest, ConnectionSocketsAreCloseOnExec) {
#ifdef _WIN32
  GTEST_SKIP() << "lists descriptors through /proc; Windows children get only the handles named to them";
#else
  world.answer("/big", {{"body", std::string(256 * 1024, 'q')}});
  int checked = 0;
  std::vector<int> inheritable;
  auto r = client.send_streaming(
      get(world.url("/big")), [](const core::HttpHead&) { return true; },
      [&](std::string_view) {
        // Each chunk rescans until one scan has checked at least one socket; after that, chunks
        // pass through untouched.
        if (checked > 0) return true;
        DIR* dir = ::opendir("/proc/self/fd");
        while (dirent* e = ::readdir(dir)) {
          int fd = std::atoi(e->d_name);
          struct stat st {};
          // Skips "." and "..", descriptors fstat cannot read, and anything that is not a socket.
          if (e->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          // A client-side socket is one whose IPv4 peer port is the test server's port.
          bool client_side = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                             peer.ss_family == AF_INET &&
                             ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port) == world.port();
          // The unix sockets are libcurl's wake-up pairs.
          if (!client_side && peer.ss_family != AF_UNIX) continue;
          ++checked;
          // Any checked socket without FD_CLOEXEC would pass to a child started by exec.
          if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) inheritable.push_back(fd);
        }
        ::closedir(dir);
        return true;
      });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_GE(checked, 1);
  EXPECT_TRUE(inheritable.empty()) << fmt::format("inheritable sockets: {}", fmt::join(inheritable, ", "));
#endif
}

// Exactly the cap fits; one byte more stops the transfer, as does an announced
// length over it. Without a cap nothing is refused.
TEST(CappedBodyTest, RefusesWhatWouldPassTheCap) {
  // With a cap of 5 bytes, "abc" plus "de" reaches exactly 5 and passes, while "f" would make 6
  // and is refused.
  core::CappedBody capped(5);
  EXPECT_TRUE(capped.admits_length(5));
  EXPECT_TRUE(capped.admits_length(std::nullopt));
  EXPECT_TRUE(capped.admit("abc"));
  EXPECT_TRUE(capped.admit("de"));
  EXPECT_FALSE(capped.too_large());
  EXPECT_FALSE(capped.admit("f"));
  EXPECT_TRUE(capped.too_large());

  core::CappedBody announced(5);
  EXPECT_FALSE(announced.admits_length(6));
  // A refused announced length also marks the body as too large.
  EXPECT_TRUE(announced.too_large());

  core::CappedBody open(std::nullopt);
  // Without a cap, even the largest 64-bit length is admitted.
  EXPECT_TRUE(open.admits_length(UINT64_MAX));
  EXPECT_TRUE(open.admit(std::string(1 << 16, 'x')));
  EXPECT_FALSE(open.too_large());
}


// ---------------------------------------------------------------------------
// Bounds on what an answer may take.

namespace bounds {

using misbehaving_peer::Flood;
using misbehaving_peer::serve_flood;

// The request's bound: exactly the bound passes; past it the transfer is cut
// before the chunk that would pass it, and an announced length over it is
// refused before any of the body is handed over.
TEST_F(HttpTest, BodiesPastTheRequestsBoundAreCut) {
  // 1 MiB in 16 KiB chunks makes 64 chunks.
  constexpr std::uint64_t kBody = 1 << 20;
  serve_flood(world, "/chunked", Flood{.total = kBody, .chunk = 16 * 1024});
  serve_flood(world, "/announced", Flood{.total = kBody, .chunk = 16 * 1024, .announce = kBody});
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t max;
    bool fits;
    std::uint64_t most_delivered;
  };
  // If chunks arrive as the server writes them, six bring 98,304 bytes and a seventh would bring
  // 114,688, past a 100,000 bound; either way at most 100,000 bytes may be delivered.
  const std::vector<Case> cases = {
      {"chunked, past the bound", "/chunked", 100'000, false, 100'000},
      {"announced past the bound", "/announced", 100'000, false, 0},
      {"chunked, exactly the bound", "/chunked", kBody, true, kBody},
      {"announced, exactly the bound", "/announced", kBody, true, kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = get(world.url(c.path));
    request.max_body_bytes = c.max;
    bool head_seen = false;
    std::uint64_t delivered = 0;
    auto r = client.send_streaming(
        request, [&](const core::HttpHead&) { return head_seen = true; },
        [&](std::string_view chunk) {
          delivered += chunk.size();
          return true;
        });
    // The head reaches the callback even when the announced length is over the bound.
    EXPECT_TRUE(head_seen);
    EXPECT_LE(delivered, c.most_delivered);
    if (c.fits) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(delivered, kBody);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
    EXPECT_TRUE(r.error().too_large);
    EXPECT_FALSE(r.error().timed_out);
    // A too-large body's text names the url and the bound in bytes.
    EXPECT_EQ(r.error().text(), fmt::format("the answer from {} is larger than {} bytes", request.url, c.max));

    // Reading the whole body obeys the same bound.
    auto whole = client.send(request);
    ASSERT_FALSE(whole.has_value());
    EXPECT_TRUE(whole.error().too_large);
  }
}

// Transfers that share a slow link each move a little, about 2 KB/s here,
// with a short stall window: the link as a whole delivers, so none is cut
// and every body arrives whole.
TEST_F(HttpTest, TransfersSharingASlowLinkAreNotCut) {
  constexpr int kTransfers = 8;
  constexpr std::uint64_t kBody = 3'000;
  for (int i = 0; i < kTransfers; ++i) {
    // 100 bytes every 50 ms is the 2 KB/s per transfer, so 3,000 bytes take 30 chunks, about 1.5
    // s.
    serve_flood(world, fmt::format("/share{}", i), Flood{.total = kBody, .chunk = 100, .pause = 50ms, .announce = kBody});
  }
  HttpSettings settings;  // the production rates, a short window
  settings.connect_timeout = 2s;
  settings.poll_interval = 5ms;
  settings.low_speed_time = test_time::scaled(std::chrono::milliseconds(500));
  HttpClient shared(settings);
  std::vector<std::string> outcomes(kTransfers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTransfers; ++i) {
    threads.emplace_back([&, i] {
      auto r = shared.send(get(world.url(fmt::format("/share{}", i))));
      // Failure text is kept per transfer, so a transfer that was cut shows its cause in the
      // comparison.
      outcomes[i] = !r ? core::exchange_error_text(r.error()) : fmt::format("{} bytes", r->body.size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kTransfers, fmt::format("{} bytes", kBody)));
}

// A trickle still ends as a stalled, timed-out failure long before its last
// byte: one of known size once it has taken far longer than its size needs,
// one of unknown size once the whole link stayed under its floor for a
// window. (The rates are raised here so that a 2 KB/s trickle counts as one.)
TEST_F(HttpTest, ATrickleEndsAsStalled) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> announce;
    std::uint64_t link_floor;
    std::string cause;  // a pattern
  };
  // Known size: 20,000 bytes at 2,000 B/s would take 10 s, while transfer_floor allows 200 ms plus
  // the 100 ms grace, so the transfer is cut long before that; the 1,024 B/s link floor sits below
  // the trickle's rate and does not trip. Unknown size: only the 100,000 B/s link floor applies,
  // and 300 ms under it ends the transfer.
  const std::vector<Case> cases = {
      {"known size", 20'000, 1024, R"(stalled: \d+ of 20000 bytes after [\d.]+ m?s)"},
      {"unknown size", std::nullopt, 100'000, "stalled: all downloads together got under 100000 bytes/s for 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.announce ? "/trickle-known" : "/trickle-unknown";
    // serve_flood returns a counter of the bytes the server actually sent.
    auto count = serve_flood(world, path, Flood{.total = 20'000, .chunk = 100, .pause = 50ms, .announce = c.announce});
    HttpSettings settings = quick_settings();
    settings.low_speed_time = 300ms;
    settings.low_speed_limit = c.link_floor;
    settings.transfer_floor = 100'000;  // 20,000 bytes in 200 ms
    settings.transfer_grace = 100ms;
    HttpClient guarded(settings);
    auto r = guarded.send(get(world.url(path)));
    ASSERT_FALSE(r.has_value()) << "the whole trickle was read";
    EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_EQ(r.error().failure, core::HttpFailure::Stalled);
    EXPECT_TRUE(std::regex_match(r.error().cause, std::regex(c.cause))) << r.error().cause;
    EXPECT_EQ(core::exchange_error_text(r.error()),
              fmt::format("request or response body error for url ({}) ({})", world.url(path), r.error().cause));
    // The server sent fewer than all 20,000 bytes, so the transfer stopped early rather than at
    // its end.
    EXPECT_LT(count->sent.load(), 20'000u);
  }
}

// A manual clock that counts how often the client looked at it.
class CountingClock final : public core::Clock {
 public:
  core::SystemTime now_system() const override { return manual.now_system(); }
  core::SteadyTime now_steady() const override {
    // Counting reads shows when the client has started watching its clock; reads is mutable and
    // atomic because this const method runs on the client's thread.
    ++reads;
    return manual.now_steady();
  }
  core::ManualClock manual;
  mutable std::atomic<int> reads{0};

 protected:
  // Sleeps go to the manual clock, so they too end only when the test advances it.
  bool do_sleep(core::Duration d, const core::CancelFlag& cancel) override { return manual.sleep_for(d, cancel); }
};

// A server's first byte gets its whole bound (a minute by default), counted
// on the client's clock: not cut a moment before, cut soon after.
TEST_F(HttpTest, ASilentServerEndsAtItsFirstByteBound) {
  // The server waits 600,000 ms, ten minutes, before answering, far past the bound.
  world.answer("/silent", {{"delayMs", 600'000}, {"body", "late"}});
  CountingClock clock;
  HttpSettings settings = quick_settings();
  settings.clock = &clock;
  HttpClient watched(settings);
  const std::string url = world.url("/silent");
  // send runs on another thread because it blocks until the bound ends it.
  auto result = std::async(std::launch::async, [&] { return watched.send(get(url)); });
  // The request has reached the server, and the client has since looked at
  // its clock twice: it has seen its request go out.
  for (int i = 0; i < 1000 && world.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(world.requests().empty());
  const int reads = clock.reads.load();
  // Allows up to ten seconds of real time for two reads beyond the count taken once the request
  // arrived.
  for (int i = 0; i < 1000 && clock.reads.load() < reads + 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(clock.reads.load(), reads + 2);
  clock.manual.advance(59s);
  // 59 s of manual time is under the minute, so the send must still be running after 300 ms of
  // real waiting.
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "cut before its minute";
  clock.manual.advance(1s);
  // One more second reaches 60 s, and the send must then end with the stall.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Request);
  EXPECT_EQ(r.error().failure, core::HttpFailure::Stalled);
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_EQ(core::exchange_error_text(r.error()),
            fmt::format("error sending request for url ({}) (stalled: no answer for 60 s)", url));
}

}  // namespace bounds

}  // namespace
