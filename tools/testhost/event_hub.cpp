/*
 * Fans events out to every open stream. publish turns an event into one server-sent frame and
 * appends it to each stream's queue while holding the hub lock and then that stream's lock. One
 * server thread per stream drains the queue through next. close removes a single stream, and
 * close_all marks the hub closed and ends every stream.
 */
#include "event_hub.hpp"

#include <algorithm>

namespace testhost {

std::shared_ptr<EventHub::Stream> EventHub::open() {
  auto stream = std::make_shared<Stream>();
  // The first frame lets the page know the stream is live before it listens.
  stream->frames.push_back(": connected\n\n");
  std::lock_guard lock(mu_);
  // A stream opened after close_all starts closed, so its first next returns nullopt and the
  // connection ends at once.
  if (closed_) stream->closed = true;
  streams_.push_back(stream);
  return stream;
}

void EventHub::close(const std::shared_ptr<Stream>& stream) {
  {
    std::lock_guard lock(stream->mu);
    stream->closed = true;
  }
  stream->cv.notify_all();
  std::lock_guard lock(mu_);
  std::erase(streams_, stream);
}

void EventHub::close_all() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(streams_);
  }
  for (auto& s : all) {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
}

void EventHub::publish(const std::string& name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message = {{"event", name}, {"payload", payload}};
  // One line: JSON text never holds a raw line break.
  std::string frame = "data: " + message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  std::lock_guard lock(mu_);
  for (auto& s : streams_) {
    std::lock_guard slock(s->mu);
    s->frames.push_back(frame);
    s->cv.notify_all();
  }
}

std::optional<std::string> EventHub::next(Stream& stream, std::chrono::milliseconds idle) {
  std::unique_lock lock(stream.mu);
  // Waits at most idle: with 15 seconds and no event, a keep-alive comment comes back. A closed
  // stream returns nullopt even when frames are still queued, so those frames are never sent.
  stream.cv.wait_for(lock, idle, [&] { return stream.closed || !stream.frames.empty(); });
  if (stream.closed) return std::nullopt;
  if (stream.frames.empty()) return std::string(": keep-alive\n\n");
  std::string frame = std::move(stream.frames.front());
  stream.frames.pop_front();
  return frame;
}

}  // namespace testhost
