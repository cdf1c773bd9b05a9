/*
 * Checks the blocking game-server status probe against a local `StatusServer` harness that records
 * the bytes it receives and answers according to a chosen `Mode`. The tests cover the exact
 * request the probe sends, which replies it counts as a status response, a server that hangs up or
 * stays silent, and a port with no listener. The probe returns an expected value whose error
 * string the tests match exactly or by prefix.
 */
#include "tunnel/status_probe.hpp"

#include <gtest/gtest.h>

#include "core/net.hpp"

#include "harness.hpp"

namespace {

using tunnel_test::StatusServer;
using Mode = StatusServer::Mode;
using namespace std::chrono_literals;

TEST(StatusProbe, SendsTheHandshakeAndStatusRequest) {
  StatusServer server;
  // The request is only recorded once a probe has run, so this assertion must come before
  // `last_request()` is read.
  ASSERT_TRUE(tunnel::status_ping_blocking(server.port(), tunnel_test::fast_settings()).has_value());
  const std::uint16_t p = server.port();
  // The expected request is a fixed prefix, the loopback host text, the server port in big-endian
  // order, and a fixed suffix; for example, port 25565 adds the bytes 0x63 then 0xDD.
  std::string expected("\x10\x00\xFF\x05\x09" "127.0.0.1", 14);
  expected += static_cast<char>(p >> 8);
  expected += static_cast<char>(p & 0xFF);
  expected += std::string("\x01\x01\x00", 3);
  EXPECT_EQ(server.last_request(), expected);
  EXPECT_EQ(expected.size(), 19u);
}

TEST(StatusProbe, RepliesThatCountAsAStatusResponse) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  // Each failing case reports how many bytes arrived, so the error string pins down exactly how
  // far the probe read before it rejected the reply.
  const Case cases[] = {
      {std::string("\x05\x00\x03{}x", 5), ""},
      {std::string("\x80\x01\x00", 3), ""},  // two-byte length
      {std::string("\x05\x01", 2), "unexpected 2-byte reply"},
      {std::string("\x85\x81", 2), "unexpected 2-byte reply"},  // length never ends
      {std::string("\x05", 1), "unexpected 1-byte reply"},      // no packet id
      {"HTTP/1.1 400 Bad", "unexpected 8-byte reply"},          // only 8 bytes are read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "success" : c.error);
    StatusServer server(Mode::Reply, c.reply);
    auto got = tunnel::status_ping_blocking(server.port(), tunnel_test::fast_settings());
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(StatusProbe, ServerThatHangsUpOrNeverAnswers) {
  tunnel::TunnelSettings settings = tunnel_test::fast_settings();
  // The timeout is shortened so the silent server fails quickly; the check below allows 50 ms of
  // slack under this 200 ms limit.
  settings.probe_receive_timeout = 200ms;
  {
    StatusServer server(Mode::CloseAtOnce);
    auto got = tunnel::status_ping_blocking(server.port(), settings);
    ASSERT_FALSE(got.has_value());
    // A reset instead of an orderly close is also a failed read.
    EXPECT_TRUE(got.error() == "connection closed with no status reply" || got.error().starts_with("read: "))
        << got.error();
  }
  {
    StatusServer server(Mode::Silent);
    const auto start = std::chrono::steady_clock::now();
    auto got = tunnel::status_ping_blocking(server.port(), settings);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("read: ")) << got.error();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
}

// This test calls `probe_game_server` rather than the blocking ping, and expects the connect step
// itself to fail.
TEST(StatusProbe, NothingListening) {
  // A port that was just free: bound, read, closed.
  std::uint16_t port = 0;
  {
    namespace net = core::net;
    net::Socket s = net::open_socket(net::SocketKind::Stream);
    ASSERT_EQ(net::bind_loopback(s.get(), 0), 0);
    port = net::local_port(s.get()).value_or(0);
  }
  // The socket was closed when the block ended, so nothing listens on this port and the connection
  // is refused.
  auto got = tunnel::probe_game_server(port, tunnel_test::fast_settings());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("connect: ")) << got.error();
}

}  // namespace
