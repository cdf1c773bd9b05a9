// A slow link on loopback: a TCP proxy on 127.0.0.1 in front of one target
// port. Every connection through it shares one rate (a token bucket per
// direction, as a symmetric line has), and each direction adds half of a
// fixed round trip. Bytes are handed out round-robin over the connections
// that have something to send, a slice at a time, so many transfers share
// the line fairly, as on a router with fair queueing.
//
// Memory is bounded per connection: a direction reads from its source only
// while less than `buffer_bytes` of it wait inside the shaper; the rest waits
// in the sender's socket, so a fast server is slowed by the line, not
// buffered whole.
//
// The kernel completes a connection's handshake at once, so opening a
// connection costs no round trip here; a request and its answer cost one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace linkshaper {

struct Options {
  int target_port = 0;          // on 127.0.0.1
  int listen_port = 0;          // 0: an ephemeral one
  std::uint64_t rate_bits = 512'000;    // per second, each direction, all connections together
  std::chrono::milliseconds round_trip{300};
  std::size_t buffer_bytes = 64 * 1024;  // per direction of a connection
};

struct Stats {
  std::uint64_t connections = 0;   // accepted so far
  std::uint64_t bytes_down = 0;    // delivered to the clients
  std::uint64_t bytes_up = 0;      // delivered to the target
  std::size_t most_buffered = 0;   // the largest amount one direction held at once
};

class Shaper {
 public:
  explicit Shaper(Options options);
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // Listens and runs the line on a thread of its own.
  std::expected<void, std::string> start();
  // Closes every connection and the listener and waits for the thread.
  void stop();

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  Stats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace linkshaper
