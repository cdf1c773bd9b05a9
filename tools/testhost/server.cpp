/*
 * Serves the back end to a browser through httplib. A pre-routing handler checks Host, Origin and
 * token on every request before any route runs. POST /invoke goes through the shell's work queue
 * to the dispatcher, GET /events opens an EventHub stream, and the bridge path serves the bridge
 * script. Every other GET is answered from the embedded assets. A first GET carrying ?token= gets
 * a cookie and a redirect, so the page's later requests carry the token in the cookie. start binds
 * and listens on its own thread, and stop closes the streams before stopping httplib and joining
 * that thread.
 */
#include "server.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "bridge_js.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/random.hpp"

namespace testhost {

namespace {

constexpr std::string_view kTarget = "testhost";
using OJson = nlohmann::ordered_json;

bool same_text(std::string_view a, std::string_view b) {
  // Length is not secret; the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // ORs together every byte difference so the loop always runs the full length; diff stays zero
  // only when every byte matches.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Splits the Cookie header on ';' and drops leading spaces from each pair. The key must equal name
// exactly and be followed by '=': with name "t", "tt=1; t=2" skips "tt=1" and returns "2", and
// "t=" returns an empty string.
std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::string with_bridge(std::string html) {
  const std::string tag = fmt::format(R"(<script src="{}"></script>)", kBridgePath);
  // Before any page script, as the window injects its bridge at document start.
  auto head = html.find("<head>");
  if (head == std::string::npos) return tag + html;
  // Adding 6, the length of "<head>", puts the tag just after the opening tag. A page without that
  // exact text, for example "<HEAD>", gets the tag before everything else.
  html.insert(head + 6, tag);
  return html;
}

void forbid(httplib::Response& res, std::string_view why) {
  res.status = 403;
  res.set_content(std::string("forbidden: ") + std::string(why), "text/plain; charset=utf-8");
}

}  // namespace

std::string make_token() {
  std::string out;
  // Takes 32 random bytes and writes each as two lowercase hex digits, giving 64 characters.
  for (unsigned char c : core::random_bytes(32)) out += fmt::format("{:02x}", c);
  return out;
}

struct Server::Impl {
  ServerParts parts;
  httplib::Server http;
  std::thread thread;
  int port = 0;

  explicit Impl(ServerParts p) : parts(std::move(p)) {}

  // port is set by start after binding. The match is exact, so a Host without the port, or with
  // another port, is refused.
  bool host_ok(const std::string& host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool origin_ok(const std::string& origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  enum class Access { Granted, Entering, Refused };

  // Order matters. Host is checked first, then Origin. A token header that is present but wrong
  // refuses the request even when the cookie is right. A matching cookie grants access. A query
  // token counts only on GET and yields Entering, not Granted.
  Access check(const httplib::Request& req, httplib::Response& res) const {
    if (!host_ok(req.get_header_value("Host"))) {
      forbid(res, "wrong host");
      return Access::Refused;
    }
    if (req.has_header("Origin") && !origin_ok(req.get_header_value("Origin"))) {
      forbid(res, "wrong origin");
      return Access::Refused;
    }
    if (req.has_header(std::string(kTokenHeader))) {
      if (same_text(req.get_header_value(std::string(kTokenHeader)), parts.token)) return Access::Granted;
      forbid(res, "wrong token");
      return Access::Refused;
    }
    if (auto cookie = cookie_value(req, kTokenCookie); cookie && same_text(*cookie, parts.token))
      return Access::Granted;
    if (req.method == "GET" && req.has_param("token") && same_text(req.get_param_value("token"), parts.token))
      return Access::Entering;
    forbid(res, "no token");
    return Access::Refused;
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    auto answer = [&](bool ok, OJson value) {
      OJson envelope = {{"ok", ok}, {ok ? "value" : "error", std::move(value)}};
      res.set_content(envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    };
    auto doc = core::json::parse_document(req.body);
    const core::json::Node* cmd = doc ? doc->find("cmd") : nullptr;
    // Anything that is not an object with a string cmd gets status 400 and an error envelope.
    if (!doc || doc->kind != core::json::Kind::Object || !cmd || cmd->kind != core::json::Kind::String) {
      res.status = 400;
      return answer(false, "malformed bridge message");
    }
    const std::string name = cmd->string;
    core::json::Node args;
    args.kind = core::json::Kind::Object;
    // Missing or null args become an empty object; any other non-object value is refused below
    // with status 200 and an error envelope.
    if (const auto* given = doc->find("args"); given && given->kind != core::json::Kind::Null) args = *given;
    if (args.kind != core::json::Kind::Object)
      return answer(false, fmt::format("the arguments of {} must be an object", name));
    // The page's bridge answers plugin event commands itself, so plugin commands arriving here are
    // refused.
    if (name.starts_with("plugin:")) return answer(false, fmt::format("command {} is not allowed", name));

    // The promise sits in a shared_ptr so it outlives this frame as long as any copy of the
    // responder does. This request thread blocks on result.get until the command answers.
    auto settled = std::make_shared<std::promise<std::pair<bool, OJson>>>();
    auto result = settled->get_future();
    platform::Responder responder(name, [settled](bool ok, OJson value) {
      settled->set_value({ok, std::move(value)});
    });
    // Commands are taken on the window thread, one at a time, as in the window.
    parts.shell.post([this, name, args = std::move(args), responder] {
      // A false return from dispatch means no handler took the name. Rejecting the responder still
      // settles the promise, so the waiting request gets an answer.
      if (!parts.dispatcher.dispatch(parts.app, name, args, responder)) responder.reject("unknown command " + name);
    });
    auto [ok, value] = result.get();
    answer(ok, std::move(value));
  }

  void events(httplib::Response& res) {
    auto stream = parts.hub.open();
    res.set_header("Cache-Control", "no-store");
    // httplib calls the provider repeatedly. Each call writes one frame, or a keep-alive after 15
    // idle seconds. Returning false after done ends the response once the stream is closed. The
    // release callback removes the stream from the hub when the connection ends for any reason.
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          auto frame = EventHub::next(*stream, std::chrono::seconds(15));
          if (!frame) {
            sink.done();
            return false;
          }
          return sink.write(frame->data(), frame->size());
        },
        [this, stream](bool) { parts.hub.close(stream); });
  }

  void asset(const httplib::Request& req, httplib::Response& res, Access access) {
    std::string path = req.path == "/" ? parts.start_page : req.path;
    if (access == Access::Entering) {
      // The token moves into a cookie the page's own requests carry.
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, parts.token));
      // Redirects to the bare path, without the query, so the token does not stay in the address
      // bar; the next request carries the cookie instead.
      res.set_redirect(path, 303);
      return;
    }
    auto body = parts.assets.get(path);
    if (!body) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    const std::string mime(shell::mime_type_for(path));
    res.set_header("Cache-Control", "no-store");
    // HTML pages get their content security policy and the bridge tag; other files are sent
    // unchanged with their MIME type.
    if (path.ends_with(".html")) {
      res.set_header("Content-Security-Policy", shell::content_security_policy_for(parts.assets, path));
      res.set_content(with_bridge(std::move(*body)), mime);
    } else {
      res.set_content(std::move(*body), mime);
    }
  }
};

Server::Server(ServerParts parts) : impl_(std::make_unique<Impl>(std::move(parts))) {}

Server::~Server() { stop(); }

std::expected<int, std::string> Server::start(int port) {
  auto& http = impl_->http;
  Impl* self = impl_.get();
  // Event streams and waiting commands each hold a connection.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A Refused request keeps the 403 that check already set. An Entering request is answered here
  // for any path. A Granted request falls through to the routes.
  http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    auto access = self->check(req, res);
    if (access == Impl::Access::Refused) {
      core::log_warn(kTarget, "refused {} {}", req.method, req.path);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (access == Impl::Access::Entering) {
      self->asset(req, res, access);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.Post("/invoke", [self](const httplib::Request& req, httplib::Response& res) { self->invoke(req, res); });
  http.Get("/events", [self](const httplib::Request&, httplib::Response& res) { self->events(res); });
  http.Get(std::string(kBridgePath), [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(bridge_js(), "text/javascript; charset=utf-8");
  });
  // The catch-all is registered last, and httplib tries handlers in registration order, so the
  // specific routes above take precedence.
  http.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) {
    self->asset(req, res, Impl::Access::Granted);
  });

  // With port 0, bind_to_any_port returns the chosen port or -1. Otherwise the given port is used,
  // or -1 if the bind fails.
  int bound = port == 0 ? http.bind_to_any_port("127.0.0.1") : (http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  // Stored before the listener thread starts, so host_ok and origin_ok compare against the bound
  // port from the first request.
  impl_->port = bound;
  impl_->thread = std::thread([self] { self->http.listen_after_bind(); });
  return bound;
}

void Server::stop() {
  // Does nothing if start never ran or the thread was already joined, so calling it from the
  // destructor after an explicit stop is harmless.
  if (!impl_->thread.joinable()) return;
  // Closing the streams first ends each event provider's wait, letting its connection finish
  // before httplib stops.
  impl_->parts.hub.close_all();
  impl_->http.stop();
  impl_->thread.join();
}

}  // namespace testhost
