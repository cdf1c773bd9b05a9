/*
 * Connects WebView2 events to the host's options. It serves the app's assets for requests on the
 * app's own scheme and host, refuses navigations outside the app and every new window, and carries
 * a request-and-answer channel between page script and host. Request URIs are matched by
 * asset_path_of and answered through the environment's CreateWebResourceResponse with the headers
 * from asset_headers. Each page message carries an id that page_answer echoes, so kChannelScript
 * can settle the matching promise. Strings from the runtime go through take_string, which frees
 * them.
 */
#include "platform/windows/webview2_glue.hpp"

#include <shlwapi.h>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/wide_text.hpp"
#include "platform/web_bridge.hpp"

namespace platform::win {

namespace {
constexpr const char* kTarget = "app_lib::shell";

// -1 marks a character that is not hex; percent_decoded then rejects the whole text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it: in "a%2", i = 1 and i + 2 = 3 reaches the size, so the
    // text is refused; "%2F" gives '/'.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

template <class T>
struct Released {
  // Holds one COM reference and releases it at scope end; calls write the interface pointer into
  // &p.
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// The reason text sent with the status; any status not listed reads "Unknown".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}
}  // namespace

// Takes ownership of a string the runtime allocated and frees it after converting it; a null
// pointer, as left by a failed getter, gives an empty string.
std::string take_string(LPWSTR text) {
  if (!text) return {};
  std::string out = core::narrow(text);
  ::CoTaskMemFree(text);
  return out;
}

std::optional<std::string> asset_path_of(const HostOptions& options, std::string_view uri) {
  const std::string origin = options.scheme + "://" + options.host;
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string(1, '/');
  return percent_decoded(rest);
}

std::string asset_headers(const AssetReply& reply) {
  std::string headers = fmt::format("Content-Type: {}\r\n", reply.mime);
  if (!reply.csp.empty()) headers += fmt::format("Content-Security-Policy: {}\r\n", reply.csp);
  // Header lines are joined by CRLF, with none after the last.
  headers += "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache";
  return headers;
}

// Each postMessage gets a fresh id and a promise that resolves when a message with that id
// arrives; text that does not parse, or whose id nobody waits for, is dropped. The script
// evaluates to null when the page has no chrome.webview.
const std::string_view kChannelScript = R"JS((() => {
    const wv = window.chrome && window.chrome.webview;
    if (!wv) return null;
    const waiting = new Map();
    let next = 1;
    wv.addEventListener("message", (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch (_) { return; }
      const settle = m && waiting.get(m.id);
      if (!settle) return;
      waiting.delete(m.id);
      settle(m.answer);
    });
    return {
      postMessage: (text) => new Promise((resolve) => {
        const id = next++;
        waiting.set(id, resolve);
        wv.postMessage(JSON.stringify({ id, text }));
      }),
    };
  })())JS";

std::optional<PageMessage> parse_page_message(std::string_view text) {
  // Parsing without exceptions turns invalid JSON into a discarded value, which is not an object,
  // so it yields nullopt.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_number() || !doc.contains("text") ||
      !doc["text"].is_string())
    return std::nullopt;
  // The id stays JSON, integer or floating, so the answer echoes it unchanged for the page's Map
  // lookup.
  return PageMessage{doc["id"], doc["text"].get<std::string>()};
}

std::string page_answer(const nlohmann::json& id, const std::string& envelope) {
  nlohmann::ordered_json answer{{"id", id}, {"answer", envelope}};
  // The replace handler puts the replacement character in place of invalid UTF-8 instead of
  // throwing; ordered_json keeps id before answer.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HRESULT answer_asset_request(wv2::ICoreWebView2Environment* env, wv2::ICoreWebView2WebResourceRequestedEventArgs* args,
                             const HostOptions& options) {
  Released<wv2::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request.p)) || !request.p) return E_FAIL;
  LPWSTR raw_uri = nullptr;
  request.p->get_Uri(&raw_uri);
  std::string uri = take_string(raw_uri);
  LPWSTR raw_method = nullptr;
  request.p->get_Method(&raw_method);
  std::string method = take_string(raw_method);

  // When no branch changes it, the reply keeps AssetReply's default status; a URI outside the app
  // gets only the body "not found".
  AssetReply reply;
  auto path = asset_path_of(options, uri);
  if (!path) {
    reply.body = "not found";
  } else if (method != "GET" && method != "HEAD") {
    reply.status = 405;
    reply.body = "method not allowed";
  } else if (options.assets) {
    reply = options.assets(*path);
  }
  // SHCreateMemStream copies the bytes, so the stream does not depend on reply after this.
  IStream* body = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(reply.body.data()),
                                      static_cast<UINT>(reply.body.size()));
  if (!body) return E_OUTOFMEMORY;
  Released<IStream> body_ref{body};
  Released<wv2::ICoreWebView2WebResourceResponse> response;
  std::wstring reason = core::widen(reason_phrase(reply.status));
  std::wstring headers = core::widen(asset_headers(reply));
  HRESULT hr = env->CreateWebResourceResponse(body, reply.status, reason.c_str(), headers.c_str(), &response.p);
  // A success code with no response object still counts as a failure.
  if (FAILED(hr) || !response.p) return FAILED(hr) ? hr : E_FAIL;
  return args->put_Response(response.p);
}

HRESULT decide_navigation(wv2::ICoreWebView2NavigationStartingEventArgs* args, const HostOptions& options) {
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  std::string uri = take_string(raw);
  // Navigations within the app go ahead untouched; every other one is logged and cancelled.
  if (is_app_uri(options, uri)) return S_OK;
  core::log_warn(kTarget, "refused navigation to {}", uri);
  return args->put_Cancel(TRUE);
}

HRESULT refuse_new_window(wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Uri(&raw);
  core::log_warn(kTarget, "refused to open a new window for {}", take_string(raw));
  // Handled without a window of ours: the runtime opens none either.
  return args->put_Handled(TRUE);
}

ReceivedMessage receive_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args, const HostOptions& options) {
  LPWSTR raw_source = nullptr;
  args->get_Source(&raw_source);
  std::string source = take_string(raw_source);
  LPWSTR raw_text = nullptr;
  // A failed TryGetWebMessageAsString leaves empty text, which parse_page_message rejects.
  std::string text = SUCCEEDED(args->TryGetWebMessageAsString(&raw_text)) ? take_string(raw_text) : std::string();
  auto message = parse_page_message(text);
  if (!message) return {};  // not the bridge's: nobody waits for an answer
  // A bridge message from a page outside the app gets an immediate refusal under its own id, so
  // the page's promise settles instead of waiting forever.
  if (!is_app_uri(options, source))
    return {std::nullopt, page_answer(message->id, bridge_envelope(false, "not allowed"))};
  // Otherwise the message goes on for the host to answer, and no reply is prepared here.
  return {std::move(message), std::nullopt};
}

}  // namespace platform::win
