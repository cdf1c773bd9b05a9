// The one HTTP client of the launcher, on libcurl.
//
// One `HttpClient` is shared by the whole program and used from many threads
// at once. It keeps idle connections, DNS answers and TLS sessions for reuse,
// has no time-out of its own and adds no headers of its own: callers set a
// per-request time-out where they need one. Only http and https are spoken,
// also when following redirects (at most 10).
//
// The client never refuses a status; callers decide with `error_for_status`.
// Error texts are worded as the rest of the launcher shows them, e.g.
// "error sending request for url (http://host/path)".
//
// The client never logs: header values carry bearer tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// Durations of the client's own safety limits. Production values are the
// defaults; tests scale them down.
struct HttpSettings {
  // Bound on opening the TCP (and TLS) connection.
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves fewer than `low_speed_limit` bytes per second,
  // on average over `low_speed_time`, is aborted as timed out. The rate is a
  // useful one: a trickle that would take hours for a runtime or a manifest
  // ends as a failed attempt instead of holding the caller.
  std::chrono::milliseconds low_speed_time{30'000};
  std::uint64_t low_speed_limit = 4 * 1024;
  // How often a waiting transfer looks at its cancellation flag and speed.
  std::chrono::milliseconds poll_interval{50};
  long max_redirects = 10;
};

enum class HttpMethod { Get, Post, Put, Delete };

std::string_view method_name(HttpMethod method);

// Header fields in order; names compare without regard to letter case.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Bound on the whole exchange, head and body; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Bound on waiting for the answer's head, connecting included; the body
  // may then take as long as it keeps moving. None by default.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Set from any thread to abort the transfer; must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // Most bytes of the final answer's body the caller takes. A body announced
  // longer is refused once its head has been handed over; one that runs past
  // it is cut before the chunk that would pass it. Either way the call fails
  // with a Body error marked `too_large`. None by default.
  std::optional<std::uint64_t> max_body_bytes;
};

// The status line and header of the final answer (after redirects).
struct HttpHead {
  int status = 0;
  HttpHeaders headers;
  // The body length the answer announced, if it announced one.
  std::optional<std::uint64_t> content_length;
  // The address that answered, after redirects.
  std::string url;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string url;
  std::optional<std::uint64_t> content_length;

  bool is_success() const { return status >= 200 && status < 300; }
};

enum class HttpErrorKind {
  Builder,   // the request could not be built; nothing was sent
  Request,   // no answer head: connect, DNS, TLS, time-out, closed early
  Redirect,  // redirect loop, too many redirects, or a refused scheme
  Body,      // the head arrived but the body could not be read
  Decode,    // the caller could not decode the body
  Status,    // the caller refused the answer's status
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  // The full text, e.g. "error sending request for url (http://x/)".
  std::string message;
  // The address, when known (empty otherwise).
  std::string url;
  std::optional<int> status;
  bool timed_out = false;
  // The caller stopped the transfer: its flag was set or a callback said no.
  bool cancelled = false;
  // The body passed the request's `max_body_bytes` (or a caller's own cap).
  bool too_large = false;
  // libcurl's own description, for diagnostics only; never part of `text()`.
  std::string detail;

  const std::string& text() const { return message; }
};

// Builds an error of that kind with its standard text; an empty url leaves
// out the " for url (...)" suffix. Status errors take their code.
HttpError make_http_error(HttpErrorKind kind, std::string url, std::optional<int> status = {});

// "error decoding response body for url (...)": for readers that cannot
// make sense of a body they received.
HttpError decode_error(std::string_view url);

// "the answer from {url} is larger than {max} bytes": a Body error marked
// `too_large`, for a body cut at its bound.
HttpError body_too_large_error(std::string url, std::uint64_t max);

// The error's text, followed by " (timed out)" when a time bound or the
// stall guard ended the exchange, so a player can tell a slow link from a
// broken one.
std::string exchange_error_text(const HttpError& error);

// "HTTP status client error (404 Not Found) for url (...)" for 400 to 499,
// "HTTP status server error (...)" for 500 to 599; nothing for other codes.
std::optional<HttpError> status_error(int status, std::string_view url);
std::optional<HttpError> error_for_status(const HttpHead& head);
std::expected<HttpResponse, HttpError> error_for_status(HttpResponse response);

// Streaming callbacks run on the calling thread, inside the transfer.
// Either may return false to stop it; the call then fails with `cancelled`.
using HttpHeadHandler = std::function<bool(const HttpHead&)>;
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

// Holds a streamed body to a cap, for the handlers above: a chunk that would
// take the body past `max` bytes is refused, which stops the transfer, and
// too_large() then says why. No cap admits everything.
class CappedBody {
 public:
  explicit CappedBody(std::optional<std::uint64_t> max) : max_(max) {}
  // For on_head: refuses a body announced longer than the cap before any of it arrives.
  bool admits_length(std::optional<std::uint64_t> content_length);
  // For on_chunk: counts the chunk when it fits.
  bool admit(std::string_view chunk);
  bool too_large() const { return too_large_; }

 private:
  std::optional<std::uint64_t> max_;
  std::uint64_t received_ = 0;
  bool too_large_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  // Copies share the same connection cache.
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;

  const HttpSettings& settings() const;

  // Sends the request and reads the whole body.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // Sends the request and hands the body over chunk by chunk as it arrives.
  // `on_head` runs once, before the first chunk (also for an empty body, and
  // also when the body then fails). Gives the head on success.
  std::expected<HttpHead, HttpError> send_streaming(const HttpRequest& request,
                                                    const HttpHeadHandler& on_head,
                                                    const HttpChunkHandler& on_chunk) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace core
