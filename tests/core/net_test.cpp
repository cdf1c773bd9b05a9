// Loopback sockets through the portable layer: the same tests run against
// the POSIX and the Winsock body.
#include "core/net.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace net = core::net;

namespace {

using namespace std::chrono_literals;

// Binding port 0 lets the system pick a free port, which is read back into port. The checks use
// EXPECT rather than ASSERT because this helper returns a value.
net::Socket listener_on_free_port(std::uint16_t& port) {
  net::Socket s = net::open_socket(net::SocketKind::Stream);
  EXPECT_TRUE(s.valid()) << net::error_text(net::last_error());
  EXPECT_EQ(net::bind_loopback(s.get(), 0), 0) << net::error_text(net::last_error());
  EXPECT_EQ(net::listen(s.get(), net::kMaxBacklog), 0) << net::error_text(net::last_error());
  port = net::local_port(s.get()).value_or(0);
  EXPECT_NE(port, 0);
  return s;
}

std::string receive_all(net::SocketHandle s) {
  std::string got;
  char buf[256];
  // Reads until receive_some returns 0 (the peer stopped sending) or a negative value (an error).
  for (std::ptrdiff_t n; (n = net::receive_some(s, buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(LoopbackSockets, StreamRoundTripBothWays) {
  std::uint16_t port = 0;
  net::Socket listener = listener_on_free_port(port);
  std::string server_got;
  std::thread server([&] {
    net::Socket conn = net::accept(listener.get());
    ASSERT_TRUE(conn.valid()) << net::error_text(net::last_error());
    char buf[64];
    const std::ptrdiff_t n = net::receive_some(conn.get(), buf);
    if (n > 0) server_got.assign(buf, static_cast<std::size_t>(n));
    // The reply is sent even if nothing was received, so the client's read always ends.
    net::send_some(conn.get(), "pong: " + server_got);
    // Shutting down the send side gives the client end of stream, which ends receive_all.
    net::shutdown_send(conn.get());
  });
  net::Socket client = net::open_socket(net::SocketKind::Stream);
  // connect_loopback returns an empty optional on success and the error text on failure.
  ASSERT_FALSE(net::connect_loopback(client.get(), port, 5s).has_value());
  EXPECT_EQ(net::send_some(client.get(), "ping"), 4);
  EXPECT_EQ(receive_all(client.get()), "pong: ping");
  server.join();
  EXPECT_EQ(server_got, "ping");
}

TEST(LoopbackSockets, ConnectToAClosedPortFailsWithTheSystemText) {
  std::uint16_t port = 0;
  { net::Socket gone = listener_on_free_port(port); }
  net::Socket client = net::open_socket(net::SocketKind::Stream);
  auto failed = net::connect_loopback(client.get(), port, 5s);
  ASSERT_TRUE(failed.has_value());
  // The error text carries the system's error number in the form "(os error ...)".
  EXPECT_NE(failed->find("(os error "), std::string::npos) << *failed;
}

TEST(LoopbackSockets, ReceiveTimeOutCountsAsWouldBlock) {
  std::uint16_t port = 0;
  net::Socket listener = listener_on_free_port(port);
  net::Socket client = net::open_socket(net::SocketKind::Stream);
  ASSERT_FALSE(net::connect_loopback(client.get(), port, 5s).has_value());
  // Keeping conn open stops the client from seeing end of stream, so its receive can only time
  // out.
  net::Socket conn = net::accept(listener.get());  // accepted, never written to
  net::set_timeouts(client.get(), 100ms, 100ms);
  char buf[8];
  // After the 100 ms receive timeout, receive_some returns a negative value and would_block
  // accepts the error.
  EXPECT_LT(net::receive_some(client.get(), buf), 0);
  EXPECT_TRUE(net::would_block(net::last_error())) << net::error_text(net::last_error());
}

TEST(LoopbackSockets, PollSeesReadableDataAndTimesOut) {
  std::uint16_t port = 0;
  net::Socket listener = listener_on_free_port(port);
  net::PollEntry idle{listener.get(), net::kReadable, 0};
  // With nothing pending, poll returns 0 ready entries after 50 ms and leaves ready at 0.
  EXPECT_EQ(net::poll(std::span(&idle, 1), 50), 0);
  EXPECT_EQ(idle.ready, 0);

  net::Socket client = net::open_socket(net::SocketKind::Stream);
  ASSERT_FALSE(net::connect_loopback(client.get(), port, 5s).has_value());
  net::PollEntry pending{listener.get(), net::kReadable, 0};
  // A pending connection makes the listening socket readable.
  EXPECT_EQ(net::poll(std::span(&pending, 1), 5000), 1);
  EXPECT_EQ(pending.ready, net::kReadable);
}

TEST(LoopbackSockets, WakerEndsAPollOnAnotherThread) {
  std::uint16_t port = 0;
  net::Socket listener = listener_on_free_port(port);
  auto waker = net::Waker::create();
  ASSERT_TRUE(waker.has_value());
  // The listener never becomes ready, so only the waker's handle can end this poll early.
  net::PollEntry entries[2] = {{listener.get(), net::kReadable, 0}, {waker->handle(), net::kReadable, 0}};
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    waker->wake();
  });
  // The 10-second limit is only a safety bound; the wake after 50 ms should end the poll with one
  // ready entry.
  EXPECT_EQ(net::poll(entries, 10'000), 1);
  later.join();
  EXPECT_EQ(entries[0].ready, 0);
  EXPECT_EQ(entries[1].ready, net::kReadable);
}

TEST(LoopbackSockets, DatagramsTellTheSendersPort) {
  net::Socket a = net::open_socket(net::SocketKind::Datagram);
  net::Socket b = net::open_socket(net::SocketKind::Datagram);
  ASSERT_EQ(net::bind_loopback(a.get(), 0), 0);
  ASSERT_EQ(net::bind_loopback(b.get(), 0), 0);
  const std::uint16_t a_port = *net::local_port(a.get());
  const std::uint16_t b_port = *net::local_port(b.get());
  ASSERT_EQ(net::send_to_loopback(a.get(), "hello", b_port), 5);
  char buf[16];
  std::uint16_t from = 0;
  ASSERT_EQ(net::receive_from(b.get(), buf, from), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // receive_from reports the sender's port through its out-parameter.
  EXPECT_EQ(from, a_port);
}

TEST(LoopbackSockets, SecondListenerOnTheSamePortIsRefused) {
  std::uint16_t port = 0;
  net::Socket first = listener_on_free_port(port);
  net::Socket second = net::open_socket(net::SocketKind::Stream);
  // Even with address reuse allowed, binding a port that already has a listener must fail.
  net::allow_address_reuse(second.get());
  EXPECT_NE(net::bind_loopback(second.get(), port), 0);
}

}  // namespace
