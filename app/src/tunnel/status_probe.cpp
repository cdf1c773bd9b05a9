/*
 * Proves the tunnel end to end by sending a status handshake to the forwarded port on loopback and
 * checking that the first bytes back look like a status response. status_ping_blocking does the
 * socket work, and probe_game_server runs it on a spawned task and joins it, so errors from both
 * come back as prefixed text.
 */
#include "tunnel/status_probe.hpp"

#include <span>

#include <fmt/format.h>

#include "core/net.hpp"
#include "core/task.hpp"

namespace tunnel {

// The port goes out high byte first: 25565 (0x63DD) is appended as 0x63, then 0xDD.
std::string status_ping_request(std::uint16_t port) {
  std::string out;
  out += '\x10';                    // handshake length: 16
  out += '\x00';                    // handshake id
  out += "\xFF\x05";                // protocol 767
  out += '\x09';                    // address length
  out += "127.0.0.1";
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  out += '\x01';                    // next state: status
  out += '\x01';                    // status request length
  out += '\x00';                    // status request id
  return out;
}

std::expected<core::Duration, std::string> status_ping_blocking(std::uint16_t port, const TunnelSettings& settings) {
  // Taken before the socket is opened, so the returned duration covers connecting as well as the
  // reply.
  const auto start = std::chrono::steady_clock::now();

  namespace net = core::net;
  net::Socket sock = net::open_socket(net::SocketKind::Stream);
  if (!sock.valid()) return std::unexpected("connect: " + net::error_text(net::last_error()));
  if (auto failed = net::connect_loopback(sock.get(), port, settings.probe_connect_timeout))
    return std::unexpected("connect: " + *failed);
  net::set_timeouts(sock.get(), settings.probe_receive_timeout, settings.probe_send_timeout);

  const std::string request = status_ping_request(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const std::ptrdiff_t n = net::send_some(sock.get(), std::string_view(request).substr(sent));
    if (n < 0) {
      // An interrupted send is retried at the same offset, and partial sends advance sent until
      // the whole request is out.
      if (net::interrupted(net::last_error())) continue;
      return std::unexpected("write: " + net::error_text(net::last_error()));
    }
    sent += static_cast<std::size_t>(n);
  }

  unsigned char reply[8];
  std::ptrdiff_t got;
  int err = 0;
  do {
    got = net::receive_some(sock.get(), std::span(reinterpret_cast<char*>(reply), sizeof reply));
    if (got < 0) err = net::last_error();
  } while (got < 0 && net::interrupted(err));
  if (got < 0) {
    // Because receive timeouts were set above, a would-block error means the server did not answer
    // in time.
    if (net::would_block(err)) return std::unexpected("read: " + std::string("timed out waiting for the status reply"));
    return std::unexpected("read: " + net::error_text(err));
  }
  if (got == 0) return std::unexpected(std::string("connection closed with no status reply"));

  // A VarInt packet length, then the status response id 0x00.
  std::size_t i = 0;
  while (i < static_cast<std::size_t>(got) && (reply[i] & 0x80) != 0) ++i;
  if (i >= static_cast<std::size_t>(got) || i + 1 >= static_cast<std::size_t>(got) || reply[i + 1] != 0x00)
    return std::unexpected(fmt::format("unexpected {}-byte reply", got));

  return std::chrono::steady_clock::now() - start;
}

std::expected<core::Duration, std::string> probe_game_server(std::uint16_t port, const TunnelSettings& settings) {
  auto task = core::spawn_task("tunnel-probe", [port, settings] { return status_ping_blocking(port, settings); });
  auto joined = task.join();
  if (!joined) return std::unexpected("probe task: " + joined.error());
  return std::move(*joined);
}

}  // namespace tunnel
