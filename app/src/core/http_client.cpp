// libcurl behind `HttpClient`.
//
// Every transfer runs on the calling thread in a multi handle of its own, so
// that it can wake up often to look at its cancellation flag and the stall
// guard. The guard is the client's, shared by all its transfers: it judges
// the link they share, not one of them.
//
// Idle (multi, easy) pairs are pooled: a pair keeps its idle connections, and
// the pool hands pairs out one thread at a time, because libcurl does not
// support one connection cache used by concurrent threads. DNS answers and TLS
// sessions are shared by all pairs through a locked share handle.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/http.hpp"
#include "core/clock.hpp"
#include "core/http_checks.hpp"
#include "core/stall_guard.hpp"

namespace core {

namespace {

using http_detail::checked_url;
using http_detail::is_valid_header_name;
using http_detail::is_valid_header_value;

// As many as the transfers that run at once (the game's libraries and asset
// objects, sixteen each), so a busy install never makes new connections.
constexpr std::size_t kMaxIdleHandles = 32;

// The socket error of a refused connection (WSAECONNREFUSED on Windows).
#ifdef _WIN32
constexpr long kConnectionRefused = 10061;
#else
constexpr long kConnectionRefused = ECONNREFUSED;
#endif

void init_curl_once() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

#ifdef __linux__
std::vector<int> socket_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd != own && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}
#endif

// libcurl (7.88) opens the wake-up socket pair of a multi handle without
// close-on-exec, and offers no hook for it: mark the sockets that appeared
// while the handle was made. Marking a socket of another thread by accident
// is harmless, every descriptor of the launcher is meant to be close-on-exec.
CURLM* new_multi_handle() {
#ifdef __linux__
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto before = socket_fds();
  CURLM* multi = curl_multi_init();
  for (int fd : socket_fds()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
#else
  return curl_multi_init();
#endif
}

#ifdef __linux__
// Connection sockets are opened close-on-exec in one step, so that a child
// started at the same moment cannot inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  int type = address->socktype;
#ifdef SOCK_CLOEXEC
  type |= SOCK_CLOEXEC;
#endif
  return ::socket(address->family, type, address->protocol);
}
#endif

struct Pair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Pair() : multi(new_multi_handle()), easy(curl_easy_init()) {}
  ~Pair() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
  if (headers.contains("Transfer-Encoding")) return std::nullopt;
  auto value = headers.get("Content-Length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Transfer {
  CURL* easy = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpChunkHandler* on_chunk = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::uint64_t> max_body;

  // The answer being read; reset by every status line (interim and redirect
  // answers come before the final one).
  int status = 0;
  HttpHeaders headers;
  bool head_complete = false;
  long head_redirects = 0;  // redirects followed when the head completed
  std::string head_url;     // the address that sent it
  std::string fallback_url;

  bool head_delivered = false;
  HttpHead head;

  bool stopped = false;      // a callback said no
  bool too_large = false;    // the body passed max_body
  std::uint64_t body_bytes = 0;
  bool cancel_seen = false;  // the caller's flag was set
  std::exception_ptr failure;

  // For the stall guard: bytes of answers (heads and bodies) received, and
  // bytes of the request sent, over the whole redirect chain.
  std::uint64_t received = 0;
  std::uint64_t uploaded = 0;
  curl_off_t last_upload = 0;

  bool head_is_current() const {
    if (!head_complete) return false;
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    return redirects == head_redirects;
  }

  // Hands the head over once; false when the caller refused it.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    head.status = status;
    head.headers = headers;
    head.content_length = announced_length(headers);
    head.url = head_url.empty() ? fallback_url : head_url;
    if (on_head && *on_head && !(*on_head)(head)) {
      stopped = true;
      return false;
    }
    if (max_body && head.content_length && *head.content_length > *max_body) {
      too_large = true;
      return false;
    }
    return true;
  }
};

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteRefused = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteRefused = static_cast<std::size_t>(-1);
#endif

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.received += n;
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      int code = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
      }
      t.status = code;
      t.headers.clear();
      t.head_complete = false;
      return n;
    }
    if (t.head_complete) return n;  // trailer fields after a chunked body
    if (line.empty()) {
      t.head_complete = true;
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &t.head_redirects);
      char* url = nullptr;
      if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.head_url = url;
      // libcurl follows every 3xx that names a Location; any other head from
      // 200 up is the final one, and the caller gets it before the body.
      auto location = t.headers.get("Location");
      bool redirect = t.status >= 300 && t.status < 400 && location && !location->empty();
      if (t.status >= 200 && !redirect && !t.deliver_head()) return 0;
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return n;
    t.headers.add(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.received += n;
  try {
    if (!t.deliver_head()) return kWriteRefused;
    if (t.max_body && (n > *t.max_body || t.body_bytes > *t.max_body - n)) {
      t.too_large = true;
      return kWriteRefused;
    }
    t.body_bytes += n;
    if (n > 0 && t.on_chunk && *t.on_chunk && !(*t.on_chunk)(std::string_view(data, n))) {
      t.stopped = true;
      return kWriteRefused;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return kWriteRefused;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  // The upload count starts again with every request of a redirect chain.
  t.uploaded += static_cast<std::uint64_t>(uploaded >= t.last_upload ? uploaded - t.last_upload : uploaded);
  t.last_upload = uploaded;
  if (t.cancel && t.cancel->load()) {
    t.cancel_seen = true;
    return 1;
  }
  return 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

namespace {

// What a finished transfer left behind, read before its handles are reused.
struct Outcome {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool head_late = false;  // the request's head_timeout passed
  StallVerdict stall;
  std::string problem;  // the multi handle failed
  bool body_phase = false;
  std::string at;  // the address last asked
  long os_error = 0;  // the system's error of a failed connect
};

// Hands a pair back to the pool however the transfer ends.
struct Checkout {
  HttpClient::Impl& impl;
  std::unique_ptr<Pair> pair;
  bool added = false;
  ~Checkout();
};

}  // namespace

struct HttpClient::Impl {
  HttpSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Pair>> idle;
  StallGuard guard;

  static StallRules rules_of(const HttpSettings& s) {
    return StallRules{.first_byte = s.first_byte_time,
                      .window = s.low_speed_time,
                      .link_floor = s.low_speed_limit,
                      .transfer_floor = s.transfer_floor,
                      .grace = s.transfer_grace};
  }

  explicit Impl(HttpSettings s) : settings(s), guard(rules_of(s)) {
    init_curl_once();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    idle.clear();  // easy handles go before the share they use
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  std::unique_ptr<Pair> acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto pair = std::move(idle.back());
        idle.pop_back();
        return pair;
      }
    }
    auto pair = std::make_unique<Pair>();
    if (!pair->multi || !pair->easy) return nullptr;
    return pair;
  }

  SteadyTime now() const { return settings.clock ? settings.clock->now_steady() : std::chrono::steady_clock::now(); }

  void release(std::unique_ptr<Pair> pair) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(pair));
  }

  void configure(CURL* easy, const HttpRequest& request, const std::string& url, curl_slist* headers,
                 bool has_body, Transfer& t, char* error_text) const;
  Outcome run(Checkout& checkout, Transfer& t, const HttpRequest& request);
  std::expected<HttpHead, HttpError> perform(const HttpRequest& request, const HttpHeadHandler* on_head,
                                             const HttpChunkHandler* on_chunk);
};

Checkout::~Checkout() {
  if (added) curl_multi_remove_handle(pair->multi, pair->easy);  // aborts a transfer still running
  curl_easy_reset(pair->easy);
  impl.release(std::move(pair));
}

void HttpClient::Impl::configure(CURL* easy, const HttpRequest& request, const std::string& url,
                                 curl_slist* headers, bool has_body, Transfer& t, char* error_text) const {
  auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(1, d.count())); };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(settings.connect_timeout));
  if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(*request.timeout));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the server's
#ifdef __linux__
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
#endif
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (has_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  // A posted body makes libcurl say POST; any other method is named.
  if (request.method != HttpMethod::Post && (has_body || request.method != HttpMethod::Get)) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  }
}

Outcome HttpClient::Impl::run(Checkout& checkout, Transfer& t, const HttpRequest& request) {
  Outcome out;
  CURLM* multi = checkout.pair->multi;
  CURL* easy = checkout.pair->easy;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    out.problem = curl_multi_strerror(mc);
    return out;
  }
  checkout.added = true;
  const SteadyTime start = now();
  struct Watched {
    StallGuard& guard;
    StallGuard::Id id;
    ~Watched() { guard.end(id); }
  } watched{guard, guard.begin(start)};
  std::uint64_t reported_received = 0, reported_uploaded = 0;
  bool size_reported = false, request_out = false;
  int poll_ms = static_cast<int>(std::max<std::int64_t>(1, settings.poll_interval.count()));
  while (true) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      out.problem = curl_multi_strerror(mc);
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        out.result = msg->data.result;
        done = true;
      }
    }
    if (done || t.failure) break;
    if (request.cancel && request.cancel->load()) {
      out.cancelled = true;
      break;
    }
    const SteadyTime at = now();
    // The wait for the first byte counts from the moment the request goes
    // out: connecting has its own bound.
    if (!request_out) {
      curl_off_t ready = 0;
      if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready > 0) {
        request_out = true;
        guard.sent(watched.id, at);
      }
    }
    if (t.uploaded != reported_uploaded) {
      reported_uploaded = t.uploaded;
      guard.sent(watched.id, at);
    }
    if (t.received != reported_received) {
      guard.received(watched.id, t.received - reported_received, at);
      reported_received = t.received;
    }
    if (t.head_delivered && !size_reported) {
      size_reported = true;
      if (auto size = t.head.content_length ? t.head.content_length : t.max_body) guard.expect_size(watched.id, *size);
    }
    if (request.head_timeout && !t.head_delivered && at - start >= *request.head_timeout) {
      out.head_late = true;
      break;
    }
    if (auto verdict = guard.check(watched.id, at)) {
      out.stall = verdict;
      break;
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr); mc != CURLM_OK) {
      out.problem = curl_multi_strerror(mc);
      break;
    }
  }
  out.body_phase = t.head_is_current();
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) out.at = effective;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &out.os_error);
  return out;
}

std::expected<HttpHead, HttpError> HttpClient::Impl::perform(const HttpRequest& request,
                                                             const HttpHeadHandler* on_head,
                                                             const HttpChunkHandler* on_chunk) {
  auto url = checked_url(request.url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto fail = [](HttpErrorKind kind, std::string at, std::string detail) {
    auto e = make_http_error(kind, std::move(at));
    e.detail = std::move(detail);
    return e;
  };

  HeaderList header_list;
  bool list_ok = true;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      return std::unexpected(fail(HttpErrorKind::Builder, *url, "invalid header name or value"));
    }
    // "Name;" is libcurl's way to send a field with an empty value.
    list_ok = list_ok && header_list.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip, and no form content type the caller did not ask for.
  bool has_body = !request.body.empty() || request.method == HttpMethod::Post || request.method == HttpMethod::Put;
  if (!request.headers.contains("Expect")) list_ok = list_ok && header_list.append("Expect:");
  if (has_body && !request.headers.contains("Content-Type")) list_ok = list_ok && header_list.append("Content-Type:");
  if (!list_ok) return std::unexpected(fail(HttpErrorKind::Builder, *url, "out of memory"));

  if (request.cancel && request.cancel->load()) {
    auto e = fail(HttpErrorKind::Request, *url, "cancelled before sending");
    e.cancelled = true;
    return std::unexpected(std::move(e));
  }

  Transfer t;
  t.on_head = on_head;
  t.on_chunk = on_chunk;
  t.cancel = request.cancel;
  t.max_body = request.max_body_bytes;
  t.fallback_url = *url;
  char error_text[CURL_ERROR_SIZE] = {};
  Outcome out;
  {
    auto pair = acquire();
    if (!pair) return std::unexpected(fail(HttpErrorKind::Request, *url, "could not create a transfer"));
    Checkout checkout{*this, std::move(pair)};
    t.easy = checkout.pair->easy;
    configure(t.easy, request, *url, header_list.list, has_body, t, error_text);
    out = run(checkout, t, request);
  }
  t.easy = nullptr;  // back in the pool
  if (t.failure) std::rethrow_exception(t.failure);

  std::string at = out.at.empty() ? *url : out.at;
  HttpErrorKind phase = out.body_phase ? HttpErrorKind::Body : HttpErrorKind::Request;
  // The caller sees the head of an answer whose body then failed.
  auto phase_error = [&](std::string detail) {
    if (out.body_phase) t.deliver_head();
    return fail(phase, at, std::move(detail));
  };

  if (t.too_large) return std::unexpected(body_too_large_error(t.head.url, *request.max_body_bytes));
  auto stopped = [&](HttpError e) {
    e.cancelled = true;
    e.failure = HttpFailure::Cancelled;
    return std::unexpected(std::move(e));
  };
  if (out.cancelled || t.cancel_seen) return stopped(phase_error("cancelled"));
  // Stalls and time bounds are both timed out, so callers retry them alike;
  // the failure and the cause tell them apart.
  if (out.stall || out.head_late) {
    auto e = phase_error(out.stall ? "transfer stalled" : "no answer head in time");
    e.timed_out = true;
    e.failure = out.stall ? HttpFailure::Stalled : HttpFailure::TimedOut;
    e.cause = out.stall ? stall_text(out.stall, guard.rules()) : "timed out";
    return std::unexpected(std::move(e));
  }
  if (!out.problem.empty()) return std::unexpected(phase_error(out.problem));
  if (t.stopped) return stopped(fail(HttpErrorKind::Body, at, "stopped by the caller"));
  if (out.result == CURLE_OK) {
    if (!t.deliver_head()) return stopped(fail(HttpErrorKind::Body, at, "stopped by the caller"));
    return std::move(t.head);
  }
  std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(out.result));
  switch (out.result) {
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the first address was checked: a redirect went elsewhere
    case CURLE_URL_MALFORMAT:
      // Named by the address whose answer redirected, the one the launcher asked.
      return std::unexpected(fail(HttpErrorKind::Redirect, t.head_url.empty() ? at : t.head_url, detail));
    default:
      break;
  }
  auto e = phase_error(detail);
  switch (out.result) {
    case CURLE_OPERATION_TIMEDOUT:
      e.timed_out = true;
      e.failure = HttpFailure::TimedOut;
      e.cause = "timed out";
      break;
    case CURLE_COULDNT_CONNECT:
      if (out.os_error == kConnectionRefused) {
        e.failure = HttpFailure::Refused;
        e.cause = "connection refused";
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      e.failure = HttpFailure::HostNotFound;
      e.cause = "host not found";
      break;
    default:
      break;
  }
  return std::unexpected(std::move(e));
}

HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_shared<Impl>(settings)) {}

HttpClient::~HttpClient() = default;

const HttpSettings& HttpClient::settings() const { return impl_->settings; }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  auto impl = impl_;  // a transfer keeps the client alive
  std::string body;
  HttpChunkHandler collect = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto head = impl->perform(request, nullptr, &collect);
  if (!head) return std::unexpected(std::move(head.error()));
  HttpResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  response.body = std::move(body);
  response.url = std::move(head->url);
  response.content_length = head->content_length;
  return response;
}

std::expected<HttpHead, HttpError> HttpClient::send_streaming(const HttpRequest& request,
                                                              const HttpHeadHandler& on_head,
                                                              const HttpChunkHandler& on_chunk) const {
  auto impl = impl_;
  return impl->perform(request, &on_head, &on_chunk);
}

bool CappedBody::admits_length(std::optional<std::uint64_t> content_length) {
  if (max_ && content_length && *content_length > *max_) too_large_ = true;
  return !too_large_;
}

bool CappedBody::admit(std::string_view chunk) {
  if (max_ && received_ + chunk.size() > *max_) {
    too_large_ = true;
    return false;
  }
  received_ += chunk.size();
  return true;
}

}  // namespace core
