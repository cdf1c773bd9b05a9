#include "linkshaper/linkshaper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace linkshaper {

namespace {

using Clock = std::chrono::steady_clock;

// What one turn of the round-robin hands a connection: about one packet.
constexpr std::size_t kSlice = 1448;

struct Chunk {
  Clock::time_point due;  // when it arrives at the far end
  std::string bytes;
  std::size_t sent = 0;
};

// One way of a connection: bytes read from `from`, waiting for the line
// (pending), then on the line until their delay is over (flight), then
// written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::string pending;
  std::size_t pending_at = 0;
  std::deque<Chunk> flight;
  std::size_t flight_bytes = 0;
  bool eof = false;      // the source has finished sending
  bool shut = false;     // and the far end was told so
  bool blocked = false;  // the far end's socket is full

  std::size_t waiting() const { return pending.size() - pending_at; }
  std::size_t held() const { return waiting() + flight_bytes; }
};

struct Connection {
  int client = -1;
  int server = -1;
  Direction up;    // client -> target
  Direction down;  // target -> client
  bool dead = false;
};

// A line's share for one direction: a token bucket and its round-robin turn.
struct Line {
  double tokens = 0;
  std::size_t turn = 0;
};

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct Shaper::Impl {
  Options options;
  int listener = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex stats_mu;
  Stats stats;

  std::vector<std::unique_ptr<Connection>> connections;
  Line up_line;
  Line down_line;

  double bytes_per_second() const { return static_cast<double>(options.rate_bits) / 8.0; }
  Clock::duration half_trip() const { return std::chrono::duration_cast<Clock::duration>(options.round_trip) / 2; }
  double burst() const { return std::max<double>(2.0 * kSlice, bytes_per_second() / 100.0); }

  void accept_all() {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A small window toward the target keeps its backlog small, as behind
      // a real bottleneck: otherwise megabytes would queue in the loopback
      // socket buffers and a server write could wait for minutes.
      // So does an Ethernet segment size: loopback's 64 KB segments would
      // let the target's first flight alone fill a megabyte of buffers.
      int window = static_cast<int>(options.buffer_bytes);
      int segment = static_cast<int>(kSlice);
      if (server >= 0) {
        ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        ::setsockopt(server, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(options.target_port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Loopback connects at once or is refused at once.
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          !set_nonblocking(server)) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      c->up.from = client;
      c->up.to = server;
      c->down.from = server;
      c->down.to = client;
      connections.push_back(std::move(c));
      std::lock_guard lock(stats_mu);
      ++stats.connections;
    }
  }

  void read_into(Direction& d, Connection& c) {
    char buf[16 * 1024];
    while (!d.eof && d.held() < options.buffer_bytes) {
      std::size_t room = std::min(sizeof buf, options.buffer_bytes - d.held());
      ssize_t n = ::recv(d.from, buf, room, 0);
      if (n > 0) {
        if (d.pending_at > 0) {
          d.pending.erase(0, d.pending_at);
          d.pending_at = 0;
        }
        d.pending.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(stats_mu);
        stats.most_buffered = std::max(stats.most_buffered, d.held());
        continue;
      }
      if (n == 0) {
        d.eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        c.dead = true;
      }
      return;
    }
  }

  // Hands the line's tokens out a slice at a time, one connection after
  // another, to those with bytes waiting.
  void serve_line(Line& line, Direction Connection::* dir, Clock::time_point now) {
    const std::size_t count = connections.size();
    if (count == 0) return;
    std::size_t idle = 0;  // connections in a row with nothing to send
    while (idle < count) {
      line.turn %= count;
      Direction& d = (*connections[line.turn]).*dir;
      std::size_t n = std::min(kSlice, d.waiting());
      if (n == 0) {
        ++idle;
        ++line.turn;
        continue;
      }
      if (line.tokens < static_cast<double>(n)) return;  // this connection's turn waits for tokens
      line.tokens -= static_cast<double>(n);
      d.flight.push_back({now + half_trip(), d.pending.substr(d.pending_at, n), 0});
      d.flight_bytes += n;
      d.pending_at += n;
      idle = 0;
      ++line.turn;
    }
  }

  // Writes what has arrived at the far end.
  void deliver(Direction& d, Connection& c, Clock::time_point now, bool down) {
    d.blocked = false;
    while (!d.flight.empty() && d.flight.front().due <= now) {
      Chunk& chunk = d.flight.front();
      ssize_t n = ::send(d.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.blocked = true;
        } else if (errno != EINTR) {
          c.dead = true;
        }
        return;
      }
      chunk.sent += static_cast<std::size_t>(n);
      d.flight_bytes -= static_cast<std::size_t>(n);
      {
        std::lock_guard lock(stats_mu);
        (down ? stats.bytes_down : stats.bytes_up) += static_cast<std::uint64_t>(n);
      }
      if (chunk.sent == chunk.bytes.size()) d.flight.pop_front();
    }
    if (d.eof && d.held() == 0 && !d.shut) {
      ::shutdown(d.to, SHUT_WR);
      d.shut = true;
    }
  }

  void close_connection(Connection& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.server >= 0) ::close(c.server);
    c.client = c.server = -1;
  }

  void run() {
    auto last = Clock::now();
    up_line.tokens = down_line.tokens = burst();
    std::vector<pollfd> fds;
    // Which connection and direction each polled descriptor belongs to.
    std::vector<std::pair<Connection*, bool>> owners;
    while (!stopping) {
      auto now = Clock::now();
      double gained = std::chrono::duration<double>(now - last).count() * bytes_per_second();
      last = now;
      up_line.tokens = std::min(burst(), up_line.tokens + gained);
      down_line.tokens = std::min(burst(), down_line.tokens + gained);

      serve_line(up_line, &Connection::up, now);
      serve_line(down_line, &Connection::down, now);
      for (auto& c : connections) {
        deliver(c->up, *c, now, false);
        deliver(c->down, *c, now, true);
      }
      std::erase_if(connections, [&](const std::unique_ptr<Connection>& c) {
        if (c->dead || (c->up.shut && c->down.shut)) {
          close_connection(*c);
          return true;
        }
        return false;
      });

      // Sleep until the next chunk arrives, the line has tokens for a
      // waiting slice, or a socket has something.
      Clock::duration wait = std::chrono::milliseconds{100};
      bool waiting_up = false;
      bool waiting_down = false;
      for (auto& c : connections) {
        for (Direction* d : {&c->up, &c->down}) {
          if (!d->flight.empty() && !d->blocked) wait = std::min(wait, d->flight.front().due - now);
        }
        waiting_up = waiting_up || c->up.waiting() > 0;
        waiting_down = waiting_down || c->down.waiting() > 0;
      }
      for (auto [line, waiting] : {std::pair{&up_line, waiting_up}, std::pair{&down_line, waiting_down}}) {
        if (!waiting) continue;
        double missing = std::max(0.0, static_cast<double>(kSlice) - line->tokens);
        wait = std::min(wait, std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(missing / bytes_per_second())));
      }
      int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                            std::max(wait, Clock::duration::zero()))
                                            .count());

      fds.clear();
      owners.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      owners.resize(2, {nullptr, false});
      for (auto& c : connections) {
        // The client's socket: read for up, write for down; the server's the other way.
        short client_events = 0;
        short server_events = 0;
        if (!c->up.eof && c->up.held() < options.buffer_bytes) client_events |= POLLIN;
        if (c->down.blocked) client_events |= POLLOUT;
        if (!c->down.eof && c->down.held() < options.buffer_bytes) server_events |= POLLIN;
        if (c->up.blocked) server_events |= POLLOUT;
        // A socket with nothing asked of it is left out: a hung-up one
        // would wake the loop at once.
        fds.push_back({client_events ? c->client : -1, client_events, 0});
        owners.push_back({c.get(), true});
        fds.push_back({server_events ? c->server : -1, server_events, 0});
        owners.push_back({c.get(), false});
      }
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        char buf[16];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept_all();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto [c, client_side] = owners[i];
        Direction& reading = client_side ? c->up : c->down;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_into(reading, *c);
        if (fds[i].revents & POLLOUT) (client_side ? c->down : c->up).blocked = false;
      }
    }
    for (auto& c : connections) close_connection(*c);
    connections.clear();
  }
};

Shaper::Shaper(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Shaper::~Shaper() { stop(); }

std::expected<void, std::string> Shaper::start() {
  Impl& s = *impl_;
  if (s.options.rate_bits == 0) return std::unexpected("the rate must be above zero");
  if (::pipe2(s.wake, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listener < 0) return std::unexpected(errno_text("socket"));
  int one = 1;
  ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.options.listen_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno_text("bind"));
  if (::listen(s.listener, 256) != 0) return std::unexpected(errno_text("listen"));
  socklen_t len = sizeof addr;
  ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  s.thread = std::thread([&s] { s.run(); });
  return {};
}

void Shaper::stop() {
  Impl& s = *impl_;
  if (s.thread.joinable()) {
    s.stopping = true;
    [[maybe_unused]] auto n = ::write(s.wake[1], "x", 1);
    s.thread.join();
  }
  for (int* fd : {&s.listener, &s.wake[0], &s.wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int Shaper::port() const { return impl_->port; }

std::string Shaper::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

Stats Shaper::stats() const {
  std::lock_guard lock(impl_->stats_mu);
  return impl_->stats;
}

}  // namespace linkshaper
