#include "fakeworld/world.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fakeworld/connections.hpp"

#include "fakeworld/scenario.hpp"

namespace fakeworld {

namespace {

// One thread per connection: a scenario that stalls must not starve the
// other connections, as a small fixed pool would.
class ThreadPerTask : public httplib::TaskQueue {
 public:
  // Threads that have finished are joined and removed first, so the list holds only live threads
  // plus new ones. The done flag sits behind a shared_ptr, so it stays valid when the vector moves
  // its Worker entries.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  // The list is taken under the lock but joined outside it, so enqueue is not blocked while the
  // threads finish.
  void shutdown() override {
    std::vector<Worker> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // A worker whose flag is set has returned from fn, so joining it does not block. Workers still
  // running are kept.
  void reap() {
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Worker> workers_;
};

// Headers httplib adds to every request for its own handlers.
bool is_added_by_server(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool same_name(std::string_view a, std::string_view b) {
  // Compares byte by byte after lowering ASCII letters. Texts of different lengths are never
  // equal.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

void drop_connection(const httplib::Request& request) {
  // The port the request carries is preferred. When it is unset, the LOCAL_PORT header the server
  // adds is used. Nothing is closed unless both the local and the remote port are known.
  int local = request.local_port;
  if (local <= 0) local = std::atoi(request.get_header_value("LOCAL_PORT").c_str());
  if (local > 0 && request.remote_port > 0) shutdown_connections(local, request.remote_port);
}

struct World::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;  // routes and handlers
  std::vector<Route> routes;
  std::vector<std::pair<Pattern, Handler>> handlers;

  mutable std::mutex log_mutex;
  std::vector<RecordedRequest> log;

  // wait_mutex, wake and stopping together let stop() cut every pause short.
  std::mutex wait_mutex;
  std::condition_variable wake;
  bool stopping = false;

  // Waits unless the world stops first; false when it does.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(wait_mutex);
    // wait_for with a predicate returns true once stopping is set, so the result is negated: true
    // means the whole duration passed.
    return !wake.wait_for(lock, duration, [&] { return stopping; });
  }

  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    // The query is the raw text after the first '?', so "/a?b=1&c" gives "b=1&c".
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // Headers the server adds itself are left out, so the log shows only what the client sent.
      if (!is_added_by_server(name)) r.headers.emplace_back(name, value);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(r));
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    // The request is logged before any matching, so unmatched requests and those answered with 404
    // appear in the log too.
    record(req);
    std::optional<Answer> scripted;
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // The first matching route wins. Its next() advances the sequence under the lock, so the
      // call is counted even if its answer later drops the connection.
      for (auto& route : routes) {
        if (route.pattern.matches(req.method, req.path)) {
          scripted = route.next();
          break;
        }
      }
      if (!scripted) {
        for (const auto& [pattern, h] : handlers) {
          if (pattern.matches(req.method, req.path)) {
            handler = h;
            break;
          }
        }
      }
    }
    // Answers run outside the lock. Delays and stalls on one connection therefore do not hold up
    // matching on others, and handle() or load_scenario can run meanwhile.
    if (scripted) {
      answer(std::move(*scripted), req, res);
    } else if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.set_content(fmt::format("no route for {} {}", req.method, req.path), "text/plain");
    }
  }

  void answer(Answer a, const httplib::Request& req, httplib::Response& res) {
    // A delay that stop() ends early closes the connection without sending a head.
    if (a.delay.count() > 0 && !pause(a.delay)) {
      drop_connection(req);
      return;
    }
    if (a.close_before_head) {
      drop_connection(req);
      return;
    }
    // The server library cuts every answer to a request's range itself;
    // only a plain success is meant to honour it, as a file server would.
    if (a.status == 200 && !a.ignore_range && !req.ranges.empty()) {
      a.status = 206;
    } else {
      // Clearing the parsed ranges stops the library from cutting a non-200 answer, or a 200 that
      // is meant to ignore the range.
      const_cast<httplib::Request&>(req).ranges.clear();
    }
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    // With no cut and no stall, the whole body goes out as ordinary content.
    if (!a.cut_after && a.stall.count() == 0) {
      res.set_content(a.body, a.content_type);
      return;
    }
    // The body is shared with the content provider, which can run after this function has
    // returned.
    auto body = std::make_shared<const std::string>(std::move(a.body));
    std::size_t end = a.cut_after ? *a.cut_after : body->size();
    // A cut body announces more than it will send.
    std::size_t announced = a.cut_after ? std::max(body->size(), end + 1) : body->size();
    auto stall = a.stall;
    res.set_content_provider(announced, a.content_type,
                             [this, body, end, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The stall happens once, before the first chunk. If stop() ends
                               // it, the provider returns false and the transfer closes.
                               if (offset == 0 && stall.count() > 0 && !pause(stall)) return false;
                               if (offset >= end) return false;
                               // The start is clamped to the body size so substr cannot throw, and
                               // a cut past the end is padded with 'x'. For a 5-byte body cut
                               // after 10, the bytes sent are the five of the body plus five 'x'.
                               // At offset 10 the provider returns false.
                               std::string chunk = body->substr(std::min(offset, body->size()), end - offset);
                               chunk.resize(end - offset, 'x');
                               return sink.write(chunk.data(), chunk.size());
                             });
  }
};

World::World() : impl_(std::make_unique<Impl>()) {
  // The lambda holds a raw Impl pointer. It stays valid because the destructor calls stop(), which
  // joins the server thread, before impl_ is freed.
  auto dispatch = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->dispatch(req, res);
  };
  auto& s = impl_->server;
  // Each method is registered with a pattern that matches every path; routes and handlers do the
  // real matching in dispatch.
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Patch(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Options(".*", dispatch);
  // An exception from a handler becomes a 500 answer. Its body carries what() when the exception
  // is a std::exception, otherwise "unknown exception".
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content("handler failed: " + what, "text/plain");
  });
  // The server gets a new ThreadPerTask from this factory for its connections.
  s.new_task_queue = [] { return new ThreadPerTask; };
  // A web server's send time-out (nginx's is a minute): behind a slow shared
  // link one write may wait several seconds for the socket to drain, and the
  // library's five would cut a transfer that is merely slow.
  s.set_write_timeout(std::chrono::seconds{60});
}

World::~World() { stop(); }

std::expected<void, std::string> World::start(int port) {
  if (impl_->thread.joinable()) return std::unexpected("the world is already running");
  auto& s = impl_->server;
  // Port 0 binds any free port and returns its number. A fixed port is used only if binding
  // succeeds, otherwise -1, so both cases fail on bound <= 0.
  int bound = port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  impl_->port = bound;
  // Capturing s by reference holds because the server lives in impl_ until this thread has been
  // joined.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // stop() only works once the accept loop runs.
  for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void World::stop() {
  {
    std::lock_guard lock(impl_->wait_mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  // Idle keep-alive connections would otherwise hold their threads for seconds.
  shutdown_connections(impl_->port, 0);
  impl_->thread.join();
}

int World::port() const { return impl_->port; }

std::string World::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string World::url(std::string_view path) const { return base_url() + std::string(path); }

std::expected<void, std::string> World::load_scenario(const nlohmann::json& scenario) {
  // The scenario is parsed before taking the lock, so a parse failure leaves the current routes in
  // place.
  auto routes = parse_scenario(scenario);
  if (!routes) return std::unexpected(routes.error());
  std::lock_guard lock(impl_->mutex);
  // New Route objects replace the old ones, so every sequence starts again from its first answer.
  impl_->routes = std::move(*routes);
  return {};
}

std::expected<void, std::string> World::load_scenario_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return std::unexpected(fmt::format("{} is not valid JSON", file.string()));
  auto loaded = load_scenario(json);
  if (!loaded) return std::unexpected(fmt::format("{}: {}", file.string(), loaded.error()));
  return {};
}

void World::handle(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Handlers are kept in registration order and dispatch takes the first match, so an earlier
  // broad pattern hides a later narrower one.
  impl_->handlers.emplace_back(Pattern::parse(std::move(method), std::move(pattern)), std::move(handler));
}

std::vector<RecordedRequest> World::requests() const {
  std::lock_guard lock(impl_->log_mutex);
  // Returns a copy, so callers can read it while new requests are being recorded.
  return impl_->log;
}

void World::clear_requests() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->log.clear();
}

}  // namespace fakeworld
