#include "account/redirect_listener.hpp"

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "account/oauth_url.hpp"
#include "account/sign_in.hpp"
#include "core/http_status.hpp"
#include "core/logger.hpp"
#include "core/net.hpp"

namespace account {

namespace net = core::net;
using net::SocketHandle;

// Shared between the connection thread that waits on cv and the code that answers; done makes sure
// only one answer is taken.
struct CallbackRequest::Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::string body;
};

CallbackRequest::CallbackRequest(std::string target, std::shared_ptr<Reply> reply)
    : target_(std::move(target)), reply_(std::move(reply)) {}

std::string callback_page(std::string_view message) {
  return fmt::format(
      "<html><body style=\"font-family: sans-serif; text-align: center; padding-top: 3rem;\"><p>{}</p></body></html>",
      message);
}

void respond_html(CallbackRequest& request, int status, std::string_view message) {
  auto& reply = *request.reply_;
  {
    std::lock_guard lock(reply.mu);
    // The first answer wins, so a later call, for example answer_unavailable during teardown,
    // changes nothing.
    if (reply.done) return;
    reply.status = status;
    reply.body = callback_page(message);
    reply.done = true;
  }
  // Notified after the lock is released, so the woken connection thread can take the mutex at
  // once.
  reply.cv.notify_all();
}

namespace {

// Requests handed from the connection threads to the wait.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<CallbackRequest> pending;
  bool closed = false;   // the owner is done with the listener
  bool stopped = false;  // the accept loop has ended
  // Set together with stopped; it is the error text next_request returns once the queue is empty.
  std::string stop_reason;
  int connections = 0;   // connection threads still running
};

// Bounds the request head, and four times this bounds what send_page drains after answering.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::string_view kNotWaitingPage = "Sign-in is no longer waiting.";

void answer_unavailable(CallbackRequest& request) { respond_html(request, 503, kNotWaitingPage); }


std::expected<int, std::string> parse_loopback_address(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host != "127.0.0.1") return std::unexpected(std::string("only 127.0.0.1 is served"));
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return std::unexpected(std::string("invalid port number"));
  }
  return port;
}

// A listening socket on 127.0.0.1:port (0: any free port), with the port it got.
std::expected<std::pair<net::Socket, int>, std::string> bind_loopback(int port) {
  net::Socket s = net::open_socket(net::SocketKind::Stream);
  if (!s.valid()) return std::unexpected(net::error_text(net::last_error()));
  // Only address reuse (a port in TIME_WAIT is fine): SO_REUSEPORT would let a
  // second listener share the port.
  net::allow_address_reuse(s.get());
  if (net::bind_loopback(s.get(), static_cast<std::uint16_t>(port)) != 0 || net::listen(s.get(), net::kMaxBacklog) != 0)
    return std::unexpected(net::error_text(net::last_error()));
  // Read back from the socket so that a request for port 0 reports the port actually given; 0 if
  // it cannot be read.
  const int bound = net::local_port(s.get()).value_or(0);
  return std::pair{std::move(s), bound};
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
  // Rounding up keeps 0.4 ms left from becoming 0; the 60 s cap only shortens one poll, and ready
  // then loops with a fresh value.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool ready(SocketHandle fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int left = millis_until(deadline);
    if (left == 0) return false;
    net::PollEntry p{fd, events, 0};
    // A timeout returns 0, so the loop runs again and returns false once millis_until reaches 0.
    int n = net::poll(std::span(&p, 1), left);
    if (n > 0) return true;
    if (n < 0 && !net::interrupted(net::last_error())) return false;
  }
}

// The request head up to its blank line, read before the deadline; none when
// the client was too slow, sent too much or went away.
std::optional<std::string> read_head(SocketHandle fd, std::chrono::steady_clock::time_point deadline) {
  std::string head;
  char buf[2048];
  for (;;) {
    // Both CRLF and bare LF blank lines end the head; the blank line itself is not returned.
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) return head.substr(0, end);
    if (auto end = head.find("\n\n"); end != std::string::npos) return head.substr(0, end);
    // The size is checked before each receive, so the head can grow up to one buffer (2048 bytes)
    // past kMaxHead before it is refused.
    if (head.size() > kMaxHead || !ready(fd, net::kReadable, deadline)) return std::nullopt;
    std::ptrdiff_t n = net::receive_some(fd, buf);
    if (n < 0 && net::interrupted(net::last_error())) continue;
    // 0 means the peer closed before finishing its head.
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
  }
}

// The target of "<method> <target> HTTP/<version>"; none for anything else.
std::optional<std::string> request_target(std::string_view head) {
  // "GET /cb?code=a&state=b HTTP/1.1" gives "/cb?code=a&state=b"; a line with one space, a leading
  // space or a target containing spaces gives none.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t first = line.find(' ');
  std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first) return std::nullopt;
  std::string_view target = line.substr(first + 1, last - first - 1);
  if (target.empty() || target.find(' ') != std::string_view::npos) return std::nullopt;
  if (!line.substr(last + 1).starts_with("HTTP/")) return std::nullopt;
  return std::string(target);
}

void send_page(SocketHandle fd, int status, std::string_view body, std::chrono::steady_clock::time_point deadline) {
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, core::reason_phrase(status).value_or(""), body.size(), body);
  std::string_view rest = text;
  while (!rest.empty() && ready(fd, net::kWritable, deadline)) {
    std::ptrdiff_t n = net::send_some(fd, rest);
    if (n < 0 && net::interrupted(net::last_error())) continue;
    // A failed write returns at once, skipping the shutdown and the drain; a write deadline that
    // runs out leaves the loop and still runs them.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Whatever the client still sends (a request body) is read and dropped, so
  // closing does not reset the connection under the page.
  net::shutdown_send(fd);
  char buf[2048];
  std::size_t drained = 0;
  // The drain stops at 64 KiB, at the deadline, or when the peer closes.
  while (drained < kMaxHead * 4 && ready(fd, net::kReadable, deadline)) {
    std::ptrdiff_t n = net::receive_some(fd, buf);
    if (n < 0 && net::interrupted(net::last_error())) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// One connection on a thread of its own: a client that dribbles its request
// holds only its own thread, and only until its head deadline.
void serve_connection(SocketHandle fd, std::shared_ptr<Queue> queue, ListenerTimings timings) {
  auto head = read_head(fd, std::chrono::steady_clock::now() + timings.head_limit);
  std::optional<std::string> target;
  // A missing head (too slow, too large, gone) leaves target empty, so the socket is just closed
  // without an answer.
  if (head) target = request_target(*head);
  if (head && !target) {
    // A head without a valid request line is answered here and never queued.
    send_page(fd, 400, callback_page("Malformed callback request."),
              std::chrono::steady_clock::now() + timings.send_limit);
  } else if (target) {
    auto reply = std::make_shared<CallbackRequest::Reply>();
    bool queued = false;
    {
      std::lock_guard lock(queue->mu);
      // Once the owner has closed the queue, the request is not queued and gets the 503 "no longer
      // waiting" page below.
      if (!queue->closed) {
        queue->pending.emplace_back(std::move(*target), reply);
        queued = true;
      }
    }
    int status = 503;
    std::string body = callback_page(kNotWaitingPage);
    if (queued) {
      queue->cv.notify_all();
      std::unique_lock lock(reply->mu);
      // On timeout the predicate is still false, so the 503 defaults above are sent.
      if (reply->cv.wait_for(lock, timings.reply_limit, [&] { return reply->done; })) {
        status = reply->status;
        body = reply->body;
      }
    }
    send_page(fd, status, body, std::chrono::steady_clock::now() + timings.send_limit);
  }
  net::close_socket(fd);
  // The count is lowered only after closing, under the lock, so the accept loop's bound includes
  // sockets still open.
  std::lock_guard lock(queue->mu);
  --queue->connections;
}

void accept_loop(SocketHandle listen_fd, SocketHandle wake_fd, std::shared_ptr<Queue> queue,
                 ListenerTimings timings) {
  std::string failure;
  for (;;) {
    net::PollEntry fds[2] = {{listen_fd, net::kReadable, 0}, {wake_fd, net::kReadable, 0}};
    // The timeout of -1 waits without limit; only a connection, the waker or an error ends the
    // wait.
    if (net::poll(fds, -1) < 0) {
      const int error = net::last_error();
      if (net::interrupted(error)) continue;
      failure = net::error_text(error);
      break;
    }
    // Waking takes priority over a connection that is ready at the same moment.
    if (fds[1].ready) break;
    // release takes the raw handle out of its owner; from here on the connection thread, or the
    // bound check below, closes it.
    SocketHandle fd = net::accept(listen_fd).release();
    if (fd == net::kNoSocket) {
      const int error = net::last_error();
      // A client that went away before the accept is skipped.
      if (net::connection_gone(error)) continue;
      if (net::short_of_resources(error)) {
        // Pausing when descriptors or memory run short keeps the loop from spinning on the same
        // failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      failure = net::error_text(error);
      break;
    }
    {
      std::lock_guard lock(queue->mu);
      // A flood of connections costs threads; past the bound they are shut
      // at once rather than let in.
      if (queue->connections >= timings.max_connections) {
        net::close_socket(fd);
        continue;
      }
      ++queue->connections;
    }
    try {
      // Detached: the thread owns the socket and finds the Queue through its own shared_ptr, so it
      // can outlive the listener.
      std::thread(serve_connection, fd, queue, timings).detach();
    } catch (const std::system_error&) {
      // If no thread can be started, the connection is closed and the count taken above is given
      // back.
      net::close_socket(fd);
      std::lock_guard lock(queue->mu);
      --queue->connections;
    }
  }
  {
    std::lock_guard lock(queue->mu);
    queue->stopped = true;
    queue->stop_reason = failure.empty() ? "the server stopped accepting connections" : failure;
  }
  // Wakes a next_request that may be waiting so that it can report stop_reason.
  queue->cv.notify_all();
}

}  // namespace

// The destructor joins the thread before these members are destroyed, so the listening socket
// outlives the accept loop that polls it.
struct LoopbackListener::Impl {
  net::Socket listener;
  std::optional<net::Waker> waker;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::thread thread;
  int port = 0;
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackListener::~LoopbackListener() {
  std::deque<CallbackRequest> left;
  {
    std::lock_guard lock(impl_->queue->mu);
    // Closed first, so no connection thread can queue a request after the swap and be left waiting
    // until its reply limit.
    impl_->queue->closed = true;
    left.swap(impl_->queue->pending);
  }
  for (auto& request : left) answer_unavailable(request);
  // The accept loop only waits in poll, so it ends at once; then the port is
  // free for the next sign-in. Connection threads finish on their own.
  impl_->waker->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackListener::port() const { return impl_->port; }

// Pending requests are handed out before the stop error, so requests queued before the loop ended
// are still seen; when neither happens within limit, the optional is empty.
std::expected<std::optional<CallbackRequest>, std::string> LoopbackListener::next_request(
    std::chrono::milliseconds limit) {
  auto& q = *impl_->queue;
  std::unique_lock lock(q.mu);
  q.cv.wait_for(lock, limit, [&] { return !q.pending.empty() || q.stopped; });
  if (!q.pending.empty()) {
    CallbackRequest request = std::move(q.pending.front());
    q.pending.pop_front();
    return std::optional<CallbackRequest>(std::move(request));
  }
  if (q.stopped) return std::unexpected(q.stop_reason);
  return std::optional<CallbackRequest>{};
}

std::expected<std::unique_ptr<LoopbackListener>, std::string> start_loopback_listener(std::string_view address,
                                                                                      const ListenerTimings& timings) {
  auto fail = [&](std::string_view message) {
    return std::unexpected(fmt::format("failed to start loopback listener on {}: {}", address, message));
  };
  auto port = parse_loopback_address(address);
  if (!port) return fail(port.error());

  std::string last_error = "no attempt was made";
  // Each failed bind is followed by retry_pause, including the last one; with bind_attempts at 0
  // or less the error is "no attempt was made".
  for (int attempt = 0; attempt < timings.bind_attempts; ++attempt) {
    auto bound = bind_loopback(*port);
    if (bound) {
      auto impl = std::make_unique<LoopbackListener::Impl>();
      impl->listener = std::move(bound->first);
      impl->port = bound->second;
      impl->waker = net::Waker::create();
      // The socket already bound is dropped with impl, so the port is released.
      if (!impl->waker) return fail(net::error_text(net::last_error()));
      // The thread gets raw handles; Impl keeps their owners until the destructor has joined it.
      impl->thread = std::thread(accept_loop, impl->listener.get(), impl->waker->handle(), impl->queue, timings);
      return std::make_unique<LoopbackListener>(std::move(impl));
    }
    last_error = bound.error();
    std::this_thread::sleep_for(timings.retry_pause);
  }
  return fail(last_error);
}

namespace {

constexpr std::string_view kCancelledPage = "Sign-in was cancelled. You can close this window.";

// A value from the query, safe for one log line.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  return out;
}

enum class Verdict { KeepWaiting, Done };

struct Handled {
  Verdict verdict = Verdict::KeepWaiting;
  // The default is KeepWaiting with an empty error, which the caller never reads.
  std::expected<std::string, std::string> result = std::unexpected(std::string());
};

Handled handle_callback(CallbackRequest& request, std::string_view expected_state, std::string_view expected_path) {
  auto keep = [&](int status, std::string_view page) {
    respond_html(request, status, page);
    return Handled{};
  };
  auto done = [&](int status, std::string_view page, std::expected<std::string, std::string> result) {
    respond_html(request, status, page);
    return Handled{Verdict::Done, std::move(result)};
  };

  // The target carries only path and query, so a fixed origin is put in front for parse_url;
  // "/cb?code=a&state=b" gives path "/cb".
  auto url = parse_url("http://127.0.0.1" + request.target());
  if (!url) return keep(400, "Malformed callback request.");
  // Any other path, such as an icon request from the browser, is answered 404 and the wait
  // continues.
  if (url->path != expected_path) return keep(404, "Not found.");

  FormPairs query = form_decode(url->query.value_or(""));
  auto state = last_value(query, "state");
  if (auto error = last_value(query, "error")) {
    // Only the provider knows the state: an error without it could come from
    // any page that guesses the port, so it does not end the sign-in. The
    // browser still shows that sign-in failed, and the log says why the
    // launcher keeps waiting.
    if (state != std::string(expected_state)) {
      core::log_warn(kCommandsLogTarget, "OAuth error redirect without this sign-in's state ignored, still waiting: {}",
                     printable(*error));
      return keep(200, kCancelledPage);
    }
    std::string description = last_value(query, "error_description").value_or("");
    return done(200, kCancelledPage,
                std::unexpected(fmt::format("provider returned an error: {} {}", *error, description)));
  }
  auto code = last_value(query, "code");
  // Missing code or state keeps waiting, while a state that does not match ends the sign-in with
  // an error.
  if (!code || !state) return keep(400, "Missing code or state.");
  if (*state != expected_state) {
    return done(400, "State mismatch.",
                std::unexpected(std::string("state mismatch on OAuth callback — possible CSRF, aborting sign-in")));
  }
  return done(200, "Signed in. You can close this window and return to the launcher.", std::move(*code));
}

}  // namespace

std::expected<std::string, std::string> wait_for_oauth_callback(LoopbackListener& listener,
                                                                std::string_view expected_state,
                                                                std::string_view expected_path,
                                                                const core::CancelFlag& cancel,
                                                                const ListenerTimings& timings) {
  // The deadline comes from wait_limit; each wait lasts at most timings.poll, so a cancel is
  // noticed within that interval.
  const auto deadline = std::chrono::steady_clock::now() + timings.wait_limit;
  for (;;) {
    if (cancel.cancelled()) return std::unexpected(std::string("sign-in cancelled"));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::string("sign-in timed out waiting for the browser redirect"));
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto next = listener.next_request(std::min(remaining, timings.poll));
    // The accept loop has stopped, so no further callback can arrive.
    if (!next) return std::unexpected(fmt::format("loopback listener error: {}", next.error()));
    // An empty optional means the slice ran out without a request.
    if (!*next) continue;
    Handled handled = handle_callback(**next, expected_state, expected_path);
    // A KeepWaiting request has already been answered inside handle_callback.
    if (handled.verdict == Verdict::Done) return std::move(handled.result);
  }
}

}  // namespace account

namespace account {

// Runs handle_callback on a raw request head without sockets; an unparseable request line gives
// 400 and no result.
CallbackOutcome answer_request_head(std::string_view head, std::string_view expected_state,
                                    std::string_view expected_path) {
  auto target = request_target(head);
  if (!target) return {400, std::nullopt};
  auto reply = std::make_shared<CallbackRequest::Reply>();
  CallbackRequest request(std::move(*target), reply);
  Handled handled = handle_callback(request, expected_state, expected_path);
  // handle_callback answers every request through respond_html before returning, so reply->status
  // is already set here.
  CallbackOutcome outcome{reply->status, std::nullopt};
  if (handled.verdict == Verdict::Done) outcome.result = std::move(handled.result);
  return outcome;
}

}  // namespace account
