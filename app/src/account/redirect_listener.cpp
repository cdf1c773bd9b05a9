#include "account/redirect_listener.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "account/oauth_url.hpp"

namespace account {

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
    if (reply.done) return;
    reply.status = status;
    reply.body = callback_page(message);
    reply.done = true;
  }
  reply.cv.notify_all();
}

namespace {

// Requests handed from the server's connection threads to the wait.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<CallbackRequest> pending;
  bool closed = false;   // the owner is done with the listener
  bool stopped = false;  // the accept loop has ended
};

void answer_unavailable(CallbackRequest& request) { respond_html(request, 503, "Sign-in is no longer waiting."); }

std::string system_message(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// httplib reports a failed bind without its cause; the same bind done by hand
// tells it.
std::string bind_failure_message(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_message(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string message = "the address could not be bound";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) message = system_message(errno);
  ::close(fd);
  return message;
}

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

}  // namespace

struct LoopbackListener::Impl {
  std::shared_ptr<httplib::Server> server = std::make_shared<httplib::Server>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::thread thread;
  int port = 0;
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackListener::~LoopbackListener() {
  std::deque<CallbackRequest> left;
  {
    std::lock_guard lock(impl_->queue->mu);
    impl_->queue->closed = true;
    left.swap(impl_->queue->pending);
  }
  for (auto& request : left) answer_unavailable(request);
  // Closes the listening socket now, so the port is free for the next sign-in.
  impl_->server->stop();
  // A browser's idle connection may hold a server thread until its read
  // time-out; nobody needs to wait for that.
  if (impl_->thread.joinable()) {
    std::thread([t = std::move(impl_->thread), server = impl_->server]() mutable { t.join(); }).detach();
  }
}

int LoopbackListener::port() const { return impl_->port; }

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
  if (q.stopped) return std::unexpected(std::string("the server stopped accepting connections"));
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
  for (int attempt = 0; attempt < timings.bind_attempts; ++attempt) {
    auto impl = std::make_unique<LoopbackListener::Impl>();
    auto& server = *impl->server;
    // Only SO_REUSEADDR (a port in TIME_WAIT is fine): httplib's default
    // SO_REUSEPORT would let a second listener share the port.
    server.set_socket_options([](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    });
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(std::chrono::seconds{2});
    server.set_write_timeout(std::chrono::seconds{2});
    server.set_payload_max_length(64 * 1024);

    auto handler = [queue = impl->queue, limit = timings.reply_limit](const httplib::Request& req,
                                                                       httplib::Response& res) {
      auto reply = std::make_shared<CallbackRequest::Reply>();
      {
        std::lock_guard lock(queue->mu);
        if (queue->closed) {
          res.status = 503;
          return;
        }
        queue->pending.emplace_back(req.target, reply);
      }
      queue->cv.notify_all();
      std::unique_lock lock(reply->mu);
      if (!reply->cv.wait_for(lock, limit, [&] { return reply->done; })) {
        res.status = 503;
        return;
      }
      res.status = reply->status;
      res.set_content(reply->body, "text/html; charset=utf-8");
    };
    // The method is not examined: every one the server knows reaches the wait.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    int bound = *port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", *port) ? *port : -1);
    if (bound > 0) {
      impl->port = bound;
      impl->thread = std::thread([server = impl->server, queue = impl->queue] {
        server->listen_after_bind();
        {
          std::lock_guard lock(queue->mu);
          queue->stopped = true;
        }
        queue->cv.notify_all();
      });
      // stop() only takes effect once the accept loop runs.
      for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::make_unique<LoopbackListener>(std::move(impl));
    }
    last_error = bind_failure_message(*port);
    std::this_thread::sleep_for(timings.retry_pause);
  }
  return fail(last_error);
}

namespace {

enum class Verdict { KeepWaiting, Done };

struct Handled {
  Verdict verdict = Verdict::KeepWaiting;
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

  auto url = parse_url("http://127.0.0.1" + request.target());
  if (!url) return keep(400, "Malformed callback request.");
  if (url->path != expected_path) return keep(404, "Not found.");

  FormPairs query = form_decode(url->query.value_or(""));
  auto state = last_value(query, "state");
  if (auto error = last_value(query, "error")) {
    // Only the provider knows the state: an error without it could come from
    // any page that guesses the port, and must not end the sign-in.
    if (state != std::string(expected_state)) return keep(400, "State mismatch.");
    std::string description = last_value(query, "error_description").value_or("");
    return done(200, "Sign-in was cancelled. You can close this window.",
                std::unexpected(fmt::format("provider returned an error: {} {}", *error, description)));
  }
  auto code = last_value(query, "code");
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
  const auto deadline = std::chrono::steady_clock::now() + timings.wait_limit;
  for (;;) {
    if (cancel.cancelled()) return std::unexpected(std::string("sign-in cancelled"));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::string("sign-in timed out waiting for the browser redirect"));
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto next = listener.next_request(std::min(remaining, timings.poll));
    if (!next) return std::unexpected(fmt::format("loopback listener error: {}", next.error()));
    if (!*next) continue;
    Handled handled = handle_callback(**next, expected_state, expected_path);
    if (handled.verdict == Verdict::Done) return std::move(handled.result);
  }
}

}  // namespace account
