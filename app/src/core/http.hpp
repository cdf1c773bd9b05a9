// The one HTTP client of the launcher, on libcurl.
//
// One `HttpClient` is shared by the whole program and used from many threads
// at once. It keeps idle connections, DNS answers and TLS sessions for reuse,
// has no whole-exchange time-out of its own (only the stall guard, see
// HttpSettings) and adds no headers of its own: callers set a per-request
// time-out where they need one. Only http and https are spoken,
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

class Clock;

// Durations of the client's own safety limits. Production values are the
// defaults; tests scale them down.
//
// The stall guard judges the link, not one transfer (see stall_guard.hpp).
// The slow case it is sized for: 17 to 32 transfers of a game install
// sharing a 512 kbit/s link (64,000 bytes/s), about 2,000 bytes/s each, and
// less for some, since TCP shares unevenly. None of them may be cut:
// - nothing at all for `low_speed_time` (60 s) once the answer has begun:
//   a share of a working link is never silent for a minute;
// - all transfers of the client together under `low_speed_limit`
//   (1 KiB/s, 8 kbit/s) for `low_speed_time`: sixty times under that link
//   and under any real one, so it can only be a trickle on a dead link;
// - a transfer of known size (announced, else the request's cap) still
//   running `transfer_grace` plus its size at `transfer_floor` (256 bytes/s)
//   after its first byte: an eighth of an even share of that link, on
//   average over the whole file, so only a trickle is cut, also beside a busy
//   link (a 6.3 MB jar gets 6.8 hours, a 3 KB asset object 72 s).
struct HttpSettings {
  // Bound on opening the TCP (and TLS) connection.
  std::chrono::milliseconds connect_timeout{30'000};
  // The stall window: once an answer has begun, this long with nothing
  // received ends the transfer as stalled; and when all transfers of the
  // client together receive fewer than `low_speed_limit` bytes per second
  // over it, each transfer receiving for a full window is stalled.
  std::chrono::milliseconds low_speed_time{60'000};
  std::uint64_t low_speed_limit = 1024;
  // Silence allowed before an answer's first byte, counted from the moment
  // the request went out (connecting has its own bound) or the last byte of
  // its body sent. A request's own `head_timeout` applies beside it.
  std::chrono::milliseconds first_byte_time{60'000};
  // A transfer of known size still running `transfer_grace` plus its size
  // at `transfer_floor` bytes per second after its first byte is stalled.
  std::uint64_t transfer_floor = 256;
  std::chrono::milliseconds transfer_grace{60'000};
  // How often a waiting transfer looks at its cancellation flag and the guard.
  std::chrono::milliseconds poll_interval{50};
  long max_redirects = 10;
  // The clock the stall guard and `head_timeout` read; the system's steady
  // clock when null. Must outlive the client. (libcurl's own connect and
  // whole-exchange time-outs always run in real time.)
  const Clock* clock = nullptr;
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
  // may then take as long as it keeps moving. None by default: the client's
  // `first_byte_time` bounds the wait alone. Ends the call as timed out.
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

// What ended an exchange, as a value for callers that decide by it.
enum class HttpFailure {
  Other,         // see the kind and the text
  Refused,       // nothing listens at the address
  HostNotFound,  // the name did not resolve
  TimedOut,      // a time bound of the request (timeout, head_timeout) passed
  Stalled,       // the stall guard ended it
  TooLarge,      // the body passed its bound
  Cancelled,     // the caller stopped it
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  // The full text, e.g. "error sending request for url (http://x/)".
  std::string message;
  // The address, when known (empty otherwise).
  std::string url;
  std::optional<int> status;
  // Set for every time bound and for stalls, which callers retry alike.
  bool timed_out = false;
  HttpFailure failure = HttpFailure::Other;
  // What happened, worded for a player ("stalled: no data for 60 s",
  // "connection refused"); empty when the text says it all.
  std::string cause;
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

// The error's text followed by its cause, e.g. " (timed out)",
// " (stalled: no data for 60 s)", " (connection refused)", so a player can
// tell a slow link from a dead server or a broken one.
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
