/*
 * Builds the HTTP layer's error values and manages its header list. Every error starts from
 * make_http_error, which writes a message from the error kind (for status errors, also the code's
 * class and text) and appends the url. body_too_large_error and status_error build on it, and
 * exchange_error_text adds a cause or a timeout note. Headers keep insertion order, and lookups
 * compare names ignoring case.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/http_status.hpp"

namespace core {

namespace {

// True only when both lengths match and every byte pair matches after tolower; bytes arrive as
// unsigned char so tolower never sees a negative value.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string kind_text(HttpErrorKind kind, std::optional<int> status) {
  switch (kind) {
    case HttpErrorKind::Builder:
      return "builder error";
    case HttpErrorKind::Request:
      return "error sending request";
    case HttpErrorKind::Redirect:
      return "error following redirect";
    case HttpErrorKind::Body:
      return "request or response body error";
    case HttpErrorKind::Decode:
      return "error decoding response body";
    case HttpErrorKind::Status:
      break;
  }
  if (!status) return "HTTP status error";
  // Only 4xx and 5xx get a side word: 404 gives "HTTP status client error (404 Not Found)", while
  // 302 gives "HTTP status error (...)".
  std::string_view side = *status >= 500 && *status < 600   ? "server "
                          : *status >= 400 && *status < 500 ? "client "
                                                            : "";
  return fmt::format("HTTP status {}error ({})", side, status_text(*status));
}

}  // namespace

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  // Reached only for a value outside the four listed enumerators.
  return "GET";
}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  // Removes every entry with this name in any case before appending, so afterwards exactly one
  // such entry exists, at the end.
  std::erase_if(entries_, [&](const Entry& e) { return same_name(e.first, name); });
  add(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    // The first match in insertion order wins; the view points into entries_, so it dangles once
    // the list changes or is destroyed.
    if (same_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (same_name(n, name)) out.emplace_back(v);
  }
  return out;
}

HttpError make_http_error(HttpErrorKind kind, std::string url, std::optional<int> status) {
  HttpError e;
  e.kind = kind;
  e.status = status;
  e.message = kind_text(kind, status);
  // Runs before url is moved into e.url; an empty url adds no suffix.
  if (!url.empty()) e.message += fmt::format(" for url ({})", url);
  e.url = std::move(url);
  return e;
}

HttpError body_too_large_error(std::string url, std::uint64_t max) {
  // url is copied here because the message below uses it again; that message replaces the kind
  // text entirely.
  HttpError e = make_http_error(HttpErrorKind::Body, url);
  e.message = fmt::format("the answer from {} is larger than {} bytes", url, max);
  e.too_large = true;
  e.failure = HttpFailure::TooLarge;
  return e;
}

std::string exchange_error_text(const HttpError& error) {
  // The cause takes precedence, so an error that has both a cause and timed_out shows only the
  // cause.
  if (!error.cause.empty()) return fmt::format("{} ({})", error.message, error.cause);
  return error.timed_out ? error.message + " (timed out)" : error.message;
}

HttpError decode_error(std::string_view url) {
  return make_http_error(HttpErrorKind::Decode, std::string(url));
}

std::optional<HttpError> status_error(int status, std::string_view url) {
  // Only 400–599 count as errors; 302 or 600 give nullopt.
  if (status < 400 || status > 599) return std::nullopt;
  return make_http_error(HttpErrorKind::Status, std::string(url), status);
}

std::optional<HttpError> error_for_status(const HttpHead& head) {
  return status_error(head.status, head.url);
}

std::expected<HttpResponse, HttpError> error_for_status(HttpResponse response) {
  if (auto e = status_error(response.status, response.url)) return std::unexpected(std::move(*e));
  return response;
}

}  // namespace core
