// What every call to the maker's account API has in common: the address join,
// the bearer and language headers, and reading an answer into either the
// expected record or one uniform error record, `ApiError`, so the front end
// can branch on a stable code whatever went wrong.
//
// Calls are never retried: one request per command call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "shell/config.hpp"

namespace account {

// Bounds on how long account calls wait; production values are the defaults.
struct ApiTimeouts {
  // Each account API exchange (name, terms, profile, web links, inventory),
  // head and body.
  std::chrono::milliseconds call{10'000};
  // The account status and skin exchanges. The shared client bounds
  // connecting on its own.
  std::chrono::milliseconds transfer{60'000};
};

struct ApiError {
  // HTTP status of the answer the error was read from; 0 when there was none.
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::optional<std::string> reason;
  std::optional<std::string> available_at;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

ApiError api_error_new(std::string code, std::string message);

// {"availableAt", "code", "message", "reason", "status"}: absent texts as
// null, keys in sorted order.
nlohmann::json api_error_to_json(const ApiError& error);

// The base address with every trailing "/" removed, then the path as it is.
std::string api_url(std::string_view base, std::string_view path);

// "mn" when the language tag starts with "mn" in any letter case, else "en".
std::string accept_language_for(std::string_view lang);

// "Bearer " and the token as it is. A token that is no valid header value
// makes the request fail before anything is sent.
std::string bearer(std::string_view token);

// A request with the bearer header and no time-out of its own.
core::HttpRequest api_request(core::HttpMethod method, std::string url, std::string_view token);

// Serialises a JSON object as a request body with its content type.
void set_json_body(core::HttpRequest& request, const nlohmann::json& body);

// An answer whose head arrived: its status, and its body or why the body
// could not be read to its end.
struct ApiAnswer {
  int status = 0;
  std::string url;
  std::expected<std::string, core::HttpError> body;

  bool is_success() const { return status >= 200 && status < 300; }
};

enum class ReadBody {
  Always,
  // A refused answer's body is left unread (its `body` holds the error of the
  // stopped transfer); no time is spent on a body nobody looks at.
  OnSuccess,
};

// The most any account API answer may hold: the records are a few hundred
// bytes, and a body past this is refused rather than held in memory.
inline constexpr std::uint64_t kMaxApiAnswerBytes = 4 * 1024 * 1024;

// Sends the request and reads the answer. Fails only when no answer head came
// back (the address, the connection, the time-out, a header value). A body
// longer than max_body (or the request's own max_body_bytes, when smaller)
// is cut off: its `body` is then the error, marked too_large,
// "the answer from {url} is larger than {n} bytes".
std::expected<ApiAnswer, core::HttpError> send_for_answer(const core::HttpClient& client,
                                                          const core::HttpRequest& request,
                                                          ReadBody read = ReadBody::Always,
                                                          std::uint64_t max_body = kMaxApiAnswerBytes);
// The same, reading the body only of answers whose status `wants_body` picks.
std::expected<ApiAnswer, core::HttpError> send_for_answer(const core::HttpClient& client,
                                                          const core::HttpRequest& request,
                                                          const std::function<bool(int status)>& wants_body,
                                                          std::uint64_t max_body = kMaxApiAnswerBytes);

// The error of a body cut off at the limit.
core::HttpError body_too_large(const std::string& url, std::uint64_t max_body);

// The same, with a failure to get any answer as the "network" ApiError.
std::expected<ApiAnswer, ApiError> send_api_request(const core::HttpClient& client, const core::HttpRequest& request);

namespace detail {
// The body as text (invalid UTF-8 replaced), or the "network" error of a body
// that could not be read; a body cut at its bound is a "bad_response".
std::expected<std::string, ApiError> answer_text(const ApiAnswer& answer);
// The error a non-2xx answer's text stands for.
ApiError error_from_answer(int status, std::string_view text);
ApiError bad_response(const std::string& reader_error);
}  // namespace detail

// A 2xx answer read as exactly one T, or the ApiError the answer stands for.
template <class T>
std::expected<T, ApiError> read_api_response(const ApiAnswer& answer) {
  auto text = detail::answer_text(answer);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!answer.is_success()) return std::unexpected(detail::error_from_answer(answer.status, *text));
  auto record = core::json::decode<T>(*text);
  if (!record) return std::unexpected(detail::bad_response(record.error()));
  return std::move(*record);
}

// A whole successful answer body read as exactly one T; any fault is the HTTP
// client's text: the body error, or "error decoding response body for url
// (...)" without the JSON reader's detail.
template <class T>
std::expected<T, std::string> parse_answer_body(const ApiAnswer& answer) {
  if (!answer.body) return std::unexpected(answer.body.error().text());
  auto record = core::json::decode<T>(*answer.body);
  if (!record) return std::unexpected(core::decode_error(answer.url).text());
  return std::move(*record);
}

// The text of a refused status, as the HTTP client words it: "HTTP status
// client error (401 Unauthorized) for url (...)". Statuses outside 400 to
// 599 are refused just the same: "HTTP status error (302 Found) for url (...)".
std::string refused_status_text(int status, const std::string& url);

// A bounded GET with the bearer token whose answer must be 2xx, failing with
// "failed to reach {url}: ..." or "server rejected {what} request: ...".
std::expected<ApiAnswer, std::string> get_accepted(const core::HttpClient& client, const std::string& url,
                                                   std::string_view token, std::chrono::milliseconds timeout,
                                                   std::string_view what);

}  // namespace account
