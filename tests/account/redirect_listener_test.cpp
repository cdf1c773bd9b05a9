// The loopback redirect listener, driven by real HTTP requests on 127.0.0.1.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include "account/redirect_listener.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/net.hpp"
#include "core/task.hpp"

using namespace std::chrono_literals;
using account::ListenerTimings;
using account::start_loopback_listener;
using account::wait_for_oauth_callback;

namespace {

// 32 characters long, the same length as a state from random_alnum(kStateLength); every valid
// redirect in these tests carries it.
constexpr std::string_view kState = "Xy7StateStateStateStateStateStat";
// Page texts the listener shows; responses are compared against them after wrapping with
// callback_page.
const std::string kSignedIn = "Signed in. You can close this window and return to the launcher.";
const std::string kCancelled = "Sign-in was cancelled. You can close this window.";

// Short timings so that failures end quickly: a 10 s overall wait and 20 ms polling. Three bind
// attempts 10 ms apart give the busy-port test its 30 ms floor.
ListenerTimings quick() {
  ListenerTimings t;
  t.wait_limit = 10s;
  t.poll = 20ms;
  t.retry_pause = 10ms;
  t.bind_attempts = 3;
  return t;
}

// Sends one GET through the real HTTP client. A transport failure is recorded as a test failure
// and yields an empty response, so the caller's status check fails too instead of reading an
// absent value.
core::HttpResponse get(int port, const std::string& target) {
  core::HttpClient client;
  core::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  r.timeout = 10s;
  auto answer = client.send(r);
  EXPECT_TRUE(answer) << answer.error().text();
  return answer.value_or(core::HttpResponse{});
}

// A connected socket to 127.0.0.1:port, or an invalid one.
core::net::Socket connect_loopback(int port) {
  // A failed open, or a truthy result from connect_loopback, both yield an empty, invalid socket.
  auto s = core::net::open_socket(core::net::SocketKind::Stream);
  if (!s.valid() || core::net::connect_loopback(s.get(), static_cast<std::uint16_t>(port), 5s)) return {};
  return s;
}

// Sends one request line as written, for targets a client library would not send.
std::string raw_request(int port, const std::string& request_line) {
  // Returns an empty answer when the connection fails. Otherwise it reads until the server closes,
  // which the Connection: close header asks for.
  auto s = connect_loopback(port);
  if (!s.valid()) return "";
  std::string text = request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)core::net::send_some(s.get(), text);
  std::string answer;
  char buf[4096];
  // receive_some returning zero or less ends the loop, so either a close or a failed read ends the
  // answer.
  for (std::ptrdiff_t n; (n = core::net::receive_some(s.get(), buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// A client that sends its request head one byte at a time and never ends it.
// Gives up after `give_up`; reports whether the server closed on it first.
struct Dribbled {
  bool closed_by_server = false;
  // When the dribble ended; compared against the moment the real redirect was answered.
  std::chrono::steady_clock::time_point at;
};

// Sends the head bytes and then 'a' without end, as an endless header value, one byte per round.
// After each byte it waits up to 100 ms for anything readable. A failed send or a read of zero or
// less counts as the server closing, and an unreachable port is reported as closed at once.
Dribbled dribble(int port, std::chrono::milliseconds give_up) {
  auto s = connect_loopback(port);
  if (!s.valid()) return {true, std::chrono::steady_clock::now()};
  const std::string head = "GET /callback?code=slow HTTP/1.1\r\nX-Slow: ";
  const auto end = std::chrono::steady_clock::now() + give_up;
  Dribbled out;
  for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
    char byte = i < head.size() ? head[i] : 'a';
    if (core::net::send_some(s.get(), std::string_view(&byte, 1)) != 1) {
      out.closed_by_server = true;
      break;
    }
    core::net::PollEntry p{s.get(), core::net::kReadable, 0};
    // Readable data, such as an error reply, is drained; only a closed or failed read stops the
    // loop.
    if (core::net::poll(std::span(&p, 1), 100) > 0) {
      char buf[256];
      if (core::net::receive_some(s.get(), buf) <= 0) {
        out.closed_by_server = true;
        break;
      }
    }
  }
  out.at = std::chrono::steady_clock::now();
  return out;
}

}  // namespace

// Every case gets its own listener, waiting task and log reset, so nothing left over from one case
// reaches the next.
TEST(RedirectListener, RequestsAreAnsweredByTheTableUntilOneEndsTheWait) {
  struct Step {
    std::string target;
    int status;
    std::string page;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // the last one ends the wait
    std::expected<std::string, std::string> result;
    std::string warning = {};
  };
  const std::string st(kState);
  // The table sets out the rules. Only the exact path /callback is handled, with no trailing slash
  // and in that letter case, and other paths get 404. A callback missing code or state gets 400
  // and the wait goes on. An error with the right state ends the wait on the cancelled page, even
  // when a code is present. An error without the right state shows the cancelled page but is only
  // logged, with its newline shown as '?'. Of repeated state pairs, the last is the one compared.
  const std::vector<Case> cases = {
      {"code", {{"/callback?code=a%2Fb+c&state=" + st, 200, kSignedIn}}, "a/b c"},
      {"strays first",
       {{"/favicon.ico", 404, "Not found."},
        {"/callback/", 404, "Not found."},
        {"/Callback?code=c&state=" + st, 404, "Not found."},
        {"/callback", 400, "Missing code or state."},
        {"/callback?state=" + st, 400, "Missing code or state."},
        {"/callback?code=c&state=" + st, 200, kSignedIn}},
       "c"},
      {"error without description",
       {{"/callback?error=access_denied&state=" + st, 200, kCancelled}},
       std::unexpected("provider returned an error: access_denied ")},
      {"error wins over a code",
       {{"/callback?code=c&error=server_error&error_description=down+for+now&state=" + st, 200, kCancelled}},
       std::unexpected("provider returned an error: server_error down for now")},
      // The browser learns that sign-in failed; the wait goes on for the
      // provider's own answer.
      {"error needs the state",
       {{"/callback?error=access_denied", 200, kCancelled},
        {"/callback?error=access%0Adenied&state=guess", 200, kCancelled},
        {"/callback?code=c&state=" + st, 200, kSignedIn}},
       "c",
       "OAuth error redirect without this sign-in's state ignored, still waiting: access?denied"},
      {"last state counts",
       {{"/callback?state=other&code=c&state=" + st, 200, kSignedIn}},
       "c"},
      {"state mismatch",
       {{"/callback?code=c&state=" + st + "&state=other", 400, "State mismatch."}},
       std::unexpected("state mismatch on OAuth callback — possible CSRF, aborting sign-in")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the captured log, so the warning check below sees only this case's lines.
    core::logger_testing::reset(-1);
    // Port 0 lets the system pick a free port, read back through port().
    auto listener = start_loopback_listener("127.0.0.1:0", quick());
    ASSERT_TRUE(listener) << listener.error();
    int port = (*listener)->port();
    core::CancelFlag cancel;
    // The wait blocks until a request or limit ends it, so it runs on its own task while this
    // thread plays the browser.
    auto wait = core::spawn_task("wait", [&] {
      return wait_for_oauth_callback(**listener, kState, "/callback", cancel, quick());
    });
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.target);
      auto r = get(port, step.target);
      EXPECT_EQ(r.status, step.status);
      // Every answer, 404s included, is a full page built by callback_page and served as UTF-8
      // HTML.
      EXPECT_EQ(r.body, account::callback_page(step.page));
      EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    }
    // A value from join() shows the task itself finished; the comparison after it checks the
    // wait's own result.
    auto result = wait.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.result);
    // Warnings are matched at the end of a log line, because lines may carry a prefix before the
    // message.
    if (!c.warning.empty()) {
      auto tail = core::log_tail_snapshot();
      EXPECT_TRUE(std::ranges::any_of(tail, [&](const std::string& line) { return line.ends_with(c.warning); }))
          << c.warning;
    }
  }
}

// Sixty-four clients trickle endless request heads while one real redirect arrives. The redirect
// must still be answered and must end the wait, and each slow client must afterwards be closed by
// the server.
TEST(RedirectListener, SlowClientsNeitherStarveTheRedirectNorStay) {
  auto t = quick();
  // head_limit bounds how long a client may take to send its request head. It is well under the 8
  // s each dribbler keeps trying, so a close the dribbler sees comes from the server.
  t.head_limit = 3s;
  auto listener = start_loopback_listener("127.0.0.1:0", t);
  ASSERT_TRUE(listener) << listener.error();
  const int port = (*listener)->port();
  core::CancelFlag cancel;
  auto wait = core::spawn_task("wait", [&] { return wait_for_oauth_callback(**listener, kState, "/callback", cancel, t); });

  // Far more of them than a pooled server has workers.
  const unsigned count = 64;
  std::vector<core::Task<Dribbled>> slow;
  for (unsigned i = 0; i < count; ++i) slow.push_back(core::spawn_task("slow", [port] { return dribble(port, 8s); }));
  // Gives the slow clients time to connect and start sending before the real request.
  std::this_thread::sleep_for(300ms);

  auto r = get(port, "/callback?code=c&state=" + std::string(kState));
  // Taken after the response arrives; each dribbler's end time must be later than this.
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(wait.join().value(), "c");
  for (auto& task : slow) {
    Dribbled d = task.join().value();
    // Cut off at their head deadline, and only after the real redirect was served.
    EXPECT_TRUE(d.closed_by_server);
    EXPECT_GT(d.at, answered);
  }
}

// Pins the exact markup that every listener response in this file is compared against.
TEST(RedirectListener, PageMarkup) {
  EXPECT_EQ(account::callback_page("Not found."),
            "<html><body style=\"font-family: sans-serif; text-align: center; padding-top: 3rem;\">"
            "<p>Not found.</p></body></html>");
}

// The target ':99999/callback' is no valid URL and is sent raw. It gets a 400 with the
// malformed-request page, and the wait keeps running until the flag is cancelled.
TEST(RedirectListener, TargetThatIsNoUrlIsMalformed) {
  auto listener = start_loopback_listener("127.0.0.1:0", quick());
  ASSERT_TRUE(listener) << listener.error();
  core::CancelFlag cancel;
  auto wait = core::spawn_task("wait", [&] {
    return wait_for_oauth_callback(**listener, kState, "/callback", cancel, quick());
  });
  std::string answer = raw_request((*listener)->port(), "GET :99999/callback HTTP/1.1");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("Malformed callback request."), std::string::npos);
  cancel.cancel();
  EXPECT_EQ(wait.join().value(), std::unexpected("sign-in cancelled"));
}

// Three ways a wait ends without a redirect: a cancel during the wait, the wait_limit running out,
// and a flag already set before the wait begins.
TEST(RedirectListener, CancelTimeOutAndAnEarlyCancel) {
  {
    auto listener = start_loopback_listener("127.0.0.1:0", quick());
    ASSERT_TRUE(listener);
    core::CancelFlag cancel;
    auto t = quick();
    // With a 250 ms poll, the 2 s bound below leaves a few poll rounds between the cancel and the
    // wait returning.
    t.poll = 250ms;
    auto wait = core::spawn_task("wait", [&] { return wait_for_oauth_callback(**listener, kState, "/callback", cancel, t); });
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    cancel.cancel();
    EXPECT_EQ(wait.join().value(), std::unexpected("sign-in cancelled"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    auto listener = start_loopback_listener("127.0.0.1:0", quick());
    ASSERT_TRUE(listener);
    core::CancelFlag cancel;
    auto t = quick();
    // With a 100 ms limit and no requests, the wait returns the time-out error on this thread.
    t.wait_limit = 100ms;
    EXPECT_EQ(wait_for_oauth_callback(**listener, kState, "/callback", cancel, t),
              std::unexpected("sign-in timed out waiting for the browser redirect"));
  }
  {
    // A flag set before the wait ends it before any request is read: the
    // valid redirect already queued is never taken.
    auto listener = start_loopback_listener("127.0.0.1:0", quick());
    ASSERT_TRUE(listener);
    int port = (*listener)->port();
    // The valid redirect is sent from another task, so it is already waiting to be read when the
    // pre-cancelled wait runs.
    auto browser = core::spawn_task("browser", [port] { return get(port, "/callback?code=c&state=" + std::string(kState)); });
    // Time for the request to be queued; a first request under Wine on a
    // busy machine takes far longer.
#ifdef _WIN32
    std::this_thread::sleep_for(2s);
#else
    std::this_thread::sleep_for(200ms);
#endif
    core::CancelFlag cancel;
    cancel.cancel();
    EXPECT_EQ(wait_for_oauth_callback(**listener, kState, "/callback", cancel, quick()),
              std::unexpected("sign-in cancelled"));
    // Once the listener is dropped, the queued browser request has been answered 503 rather than
    // with the signed-in page.
    listener->reset();
    EXPECT_EQ(browser.join().value().status, 503);
  }
}

// A second listener on a port already held fails after its bind attempts, with the system's error
// text and code. Once the first listener is dropped, a retrying start on the same address succeeds
// with that same port.
TEST(RedirectListener, BusyPortFailsWithTheSystemsMessageAndIsFreeOnceDropped) {
  auto first = start_loopback_listener("127.0.0.1:0", quick());
  ASSERT_TRUE(first);
  const int port = (*first)->port();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto start = std::chrono::steady_clock::now();
  auto second = start_loopback_listener(address, quick());
  ASSERT_FALSE(second);
#ifdef _WIN32
  // The text is the system's own (Wine has none for this code).
  EXPECT_TRUE(second.error().starts_with("failed to start loopback listener on " + address + ": ")) << second.error();
  EXPECT_TRUE(second.error().ends_with(" (os error 10048)")) << second.error();
#else
  EXPECT_EQ(second.error(),
            "failed to start loopback listener on " + address + ": Address already in use (os error 98)");
#endif
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);  // three attempts, each followed by its pause

  // The port is free as soon as the owner drops its listener, while the
  // other waits through its retries.
  auto retrying = core::spawn_task("retry", [&] {
    auto t = quick();
    // 100 attempts 10 ms apart allow about a second of retries, far longer than the 50 ms before
    // the first listener is dropped.
    t.bind_attempts = 100;
    return start_loopback_listener(address, t);
  });
  std::this_thread::sleep_for(50ms);
  first->reset();
  // The outer check is the task's own completion, and the inner one is the listener start.
  auto third = retrying.join();
  ASSERT_TRUE(third);
  ASSERT_TRUE(*third) << third->error();
  EXPECT_EQ((**third)->port(), port);
}

TEST(RedirectListener, ServesTheLoopbackAddressOnly) {
  // Refused forms are the wildcard address, a host name, a missing port, a non-numeric port, and a
  // port above 65535. Each error names the address as given.
  for (std::string bad : {"0.0.0.0:0", "localhost:0", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000"}) {
    auto listener = start_loopback_listener(bad, quick());
    ASSERT_FALSE(listener) << bad;
    EXPECT_TRUE(listener.error().starts_with("failed to start loopback listener on " + bad + ": ")) << listener.error();
  }
  auto listener = start_loopback_listener("127.0.0.1:0", quick());
  ASSERT_TRUE(listener);
  // Another loopback address of this machine reaches nothing.
  auto s = core::net::open_socket(core::net::SocketKind::Stream);
  ASSERT_TRUE(s.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>((*listener)->port()));
  addr.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  EXPECT_NE(::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// The socket-free path the fuzz target drives answers as the listener does.
TEST(RedirectListener, RequestHeadsAnsweredWithoutASocket) {
  struct Case {
    std::string head;
    int status;
    std::optional<std::expected<std::string, std::string>> result;
  };
  const std::string st(kState);
  // Same outcomes as the socket table above, with nullopt meaning the wait would go on. A double
  // space before the target, a missing HTTP version, an unparsable target and an empty head all
  // get 400. An error without state gets 200, the cancelled page, and no result.
  const std::vector<Case> cases = {
      {"GET /callback?code=a%2Fb&state=" + st + " HTTP/1.1\r\nHost: x", 200, "a/b"},
      {"GET /callback?code=c&state=other HTTP/1.1", 400,
       std::unexpected("state mismatch on OAuth callback — possible CSRF, aborting sign-in")},
      {"GET /favicon.ico HTTP/1.1", 404, std::nullopt},
      {"GET /callback?error=x HTTP/1.1", 200, std::nullopt},
      {"GET  /callback HTTP/1.1", 400, std::nullopt},
      {"GET /callback?code=c&state=" + st, 400, std::nullopt},
      {"GET :99999/callback HTTP/1.1", 400, std::nullopt},
      {"", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto outcome = account::answer_request_head(c.head, kState, "/callback");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.result, c.result);
  }
}
