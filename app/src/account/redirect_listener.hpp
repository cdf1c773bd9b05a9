// The loopback end of the OAuth redirect (RFC 8252): a small HTTP server on
// 127.0.0.1 at the redirect address's port that lives only while one sign-in
// waits for the browser. Every request gets a short page; the one that carries
// the code (or the provider's error) ends the wait.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

namespace account {

struct ListenerTimings {
  std::chrono::milliseconds wait_limit{300'000};  // the whole wait for the browser
  std::chrono::milliseconds poll{250};            // one look at the queue and the cancel flag
  std::chrono::milliseconds retry_pause{150};     // after a failed bind
  int bind_attempts = 20;
  // How long a connection's thread waits for the wait to answer its request.
  std::chrono::milliseconds reply_limit{10'000};
  // A connection must deliver its whole request head within this, so that
  // clients that dribble bytes cannot keep the listener busy.
  std::chrono::milliseconds head_limit{5'000};
  // Bound on sending the page.
  std::chrono::milliseconds send_limit{2'000};
  // Connections served at once; more are closed on arrival.
  int max_connections = 128;
};

// One request as the browser sent it, waiting for its page.
class CallbackRequest {
 public:
  struct Reply;
  CallbackRequest(std::string target, std::shared_ptr<Reply> reply);
  // The request target as on the request line ("/callback?code=...").
  const std::string& target() const { return target_; }

 private:
  friend void respond_html(CallbackRequest& request, int status, std::string_view message);
  std::string target_;
  std::shared_ptr<Reply> reply_;
};

// Sends the small HTML page with that status; a second answer or a closed
// connection changes nothing.
void respond_html(CallbackRequest& request, int status, std::string_view message);

// The page body around a (fixed, trusted) message.
std::string callback_page(std::string_view message);

class LoopbackListener {
 public:
  struct Impl;
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  // Closes the port at once; connections still open finish on their own.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const;

  // The next request, waiting at most `limit`; none when nothing came. An
  // error when the server stopped serving.
  std::expected<std::optional<CallbackRequest>, std::string> next_request(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds "127.0.0.1:<port>" (no other host is served), retrying a busy port.
// Fails with "failed to start loopback listener on <address>: <system's message>".
std::expected<std::unique_ptr<LoopbackListener>, std::string> start_loopback_listener(
    std::string_view address, const ListenerTimings& timings = {});

// Waits for the redirect to `expected_path` and gives its code, or an error
// text ("sign-in cancelled", the time-out, the provider's error, a state
// mismatch). The cancel flag is looked at before every poll and after every request.
std::expected<std::string, std::string> wait_for_oauth_callback(LoopbackListener& listener,
                                                                std::string_view expected_state,
                                                                std::string_view expected_path,
                                                                const core::CancelFlag& cancel,
                                                                const ListenerTimings& timings = {});

// What the listener and the wait make of one request head (the bytes before
// its blank line): the status of the page sent back and, when the request
// ends the wait, the code or the error. No socket is involved, so the
// request handling can be driven directly.
struct CallbackOutcome {
  int status = 0;
  std::optional<std::expected<std::string, std::string>> result;
};
CallbackOutcome answer_request_head(std::string_view head, std::string_view expected_state,
                                    std::string_view expected_path);

}  // namespace account
