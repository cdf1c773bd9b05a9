/*
 * Holds the request and answer handling shared by the account API calls. A call builds its request
 * with api_request (and set_json_body when it has a body) and sends it through send_for_answer,
 * which caps the body size and keeps whatever head arrived. read_api_response then turns the
 * answer into the expected record or an ApiError with a stable code: "network", "bad_response", or
 * the backend's own code. get_accepted and parse_answer_body are the plain-text variants, worded
 * like the HTTP client's own errors.
 */
#include "account/api_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/http_status.hpp"
#include "core/json_node.hpp"
#include "core/utf8.hpp"

namespace account {

ApiError api_error_new(std::string code, std::string message) {
  ApiError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

nlohmann::json api_error_to_json(const ApiError& error) {
  // Missing texts become explicit nulls, so all five keys are always present in the result.
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  // nlohmann::json keeps its keys sorted.
  nlohmann::json out = nlohmann::json::object();
  // Stays 0 for errors built by api_error_new, such as "network", where no answer was received.
  out["status"] = error.status;
  out["code"] = error.code;
  out["message"] = error.message;
  out["reason"] = text_or_null(error.reason);
  out["availableAt"] = text_or_null(error.available_at);
  return out;
}

std::string api_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

// A tag shorter than two bytes, including an empty one, cannot match and gives "en".
std::string accept_language_for(std::string_view lang) {
  // Under full Unicode lower-casing only "M" and "N" become "m" and "n", and
  // no other character's lower case starts with either, so comparing the
  // first two bytes without regard to ASCII case gives the same answer.
  if (core::ascii_iequals(lang.substr(0, 2), "mn")) return "mn";
  return "en";
}

std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

core::HttpRequest api_request(core::HttpMethod method, std::string url, std::string_view token) {
  core::HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  r.headers.add("Authorization", bearer(token));
  return r;
}

void set_json_body(core::HttpRequest& request, const nlohmann::json& body) {
  request.headers.set("Content-Type", "application/json");
  request.body = body.dump();
}

core::HttpError body_too_large(const std::string& url, std::uint64_t max_body) {
  return core::body_too_large_error(url, max_body);
}

std::expected<ApiAnswer, core::HttpError> send_for_answer(const core::HttpClient& client,
                                                          const core::HttpRequest& request, ReadBody read,
                                                          std::uint64_t max_body) {
  // OnSuccess reads the body only for statuses 200 to 299; Always reads every body.
  return send_for_answer(
      client, request, [read](int status) { return read == ReadBody::Always || (status >= 200 && status < 300); },
      max_body);
}

std::expected<ApiAnswer, core::HttpError> send_for_answer(const core::HttpClient& client,
                                                          const core::HttpRequest& request,
                                                          const std::function<bool(int status)>& wants_body,
                                                          std::uint64_t max_body) {
  core::HttpRequest bounded = request;
  // The smaller of the two limits applies. A request asking for 1 MiB against the 4 MiB default
  // keeps 1 MiB, and a request with no limit of its own gets max_body.
  bounded.max_body_bytes = std::min(max_body, request.max_body_bytes.value_or(max_body));
  std::optional<core::HttpHead> head;
  std::string body;
  // The head callback both records the head and decides whether the body is read, so a failure
  // after the head still leaves a status to report.
  auto result = client.send_streaming(
      bounded,
      [&](const core::HttpHead& h) {
        head = h;
        return wants_body(h.status);
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  // Without a head there is no answer to return. A transfer that reports success yet delivered no
  // head is still treated as a failed request for this URL.
  if (!head) {
    if (result) return std::unexpected(core::make_http_error(core::HttpErrorKind::Request, request.url));
    return std::unexpected(std::move(result.error()));
  }
  ApiAnswer answer;
  answer.status = head->status;
  answer.url = head->url;
  // A transfer that failed after the head, for example because the body was cut at its limit or
  // left unread, keeps the status and carries the error in place of the body.
  if (result) {
    answer.body = std::move(body);
  } else {
    answer.body = std::unexpected(std::move(result.error()));
  }
  return answer;
}

std::expected<ApiAnswer, ApiError> send_api_request(const core::HttpClient& client, const core::HttpRequest& request) {
  auto answer = send_for_answer(client, request);
  // Only a missing head becomes "network" here; refused statuses and body errors are judged later
  // from the answer.
  if (!answer) return std::unexpected(api_error_new("network", answer.error().text()));
  return std::move(*answer);
}

namespace detail {

ApiError bad_response(const std::string& reader_error) {
  return api_error_new("bad_response", fmt::format("unexpected response: {}", reader_error));
}

std::expected<std::string, ApiError> answer_text(const ApiAnswer& answer) {
  // This check must come before the general one: a body cut at its limit is also an error, and
  // would otherwise be reported as "network" instead of "bad_response".
  if (!answer.body && answer.body.error().too_large) return std::unexpected(bad_response(answer.body.error().text()));
  if (!answer.body) {
    return std::unexpected(
        api_error_new("network", fmt::format("failed to read response: {}", answer.body.error().text())));
  }
  return core::utf8::decode_lossy(*answer.body);
}

ApiError error_from_answer(int status, std::string_view text) {
  // An empty or HTML body reads as null: every member then counts as missing.
  auto value = core::json::parse(text);
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    if (!value || value->kind != core::json::Kind::Object) return std::nullopt;
    const core::json::Node* m = value->find(key);
    if (!m || m->kind != core::json::Kind::String) return std::nullopt;
    return m->string;
  };
  ApiError e;
  e.status = static_cast<std::uint16_t>(status);
  // A 401 without a readable code becomes "invalid_token", so the front end can tell an expired
  // session apart. For example, a 503 with an HTML page gives "server_error".
  e.code = member("code").value_or(status == 401 ? "invalid_token" : "server_error");
  // For example, a body with no "message" member gives "server answered " followed by the status
  // text.
  e.message = member("message").value_or(fmt::format("server answered {}", core::status_text(status)));
  e.reason = member("reason");
  // Read from the snake_case key "available_at", although api_error_to_json writes it out as
  // "availableAt".
  e.available_at = member("available_at");
  return e;
}


}  // namespace detail

std::string refused_status_text(int status, const std::string& url) {
  return core::make_http_error(core::HttpErrorKind::Status, url, status).text();
}

std::expected<ApiAnswer, std::string> get_accepted(const core::HttpClient& client, const std::string& url,
                                                   std::string_view token, std::chrono::milliseconds timeout,
                                                   std::string_view what) {
  auto request = api_request(core::HttpMethod::Get, url, token);
  request.timeout = timeout;
  // The body is read only for a 2xx answer; a refused one is reported from its status alone.
  auto answer = send_for_answer(client, request, ReadBody::OnSuccess);
  if (!answer) return std::unexpected(fmt::format("failed to reach {}: {}", url, answer.error().text()));
  // Any status outside 200 to 299, redirects included, is rejected with the client-style status
  // text.
  if (!answer->is_success()) {
    return std::unexpected(
        fmt::format("server rejected {} request: {}", what, refused_status_text(answer->status, answer->url)));
  }
  return std::move(*answer);
}

}  // namespace account
