// Events for the browser: every open event stream gets every event, in the
// order sent, as server-sent event frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testhost {

class EventHub {
 public:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool closed = false;
  };

  std::shared_ptr<Stream> open();
  void close(const std::shared_ptr<Stream>& stream);
  // Ends every stream (at shutdown).
  void close_all();

  void publish(const std::string& name, const nlohmann::ordered_json& payload);

  // The next frame, or a keep-alive comment after `idle`; nothing once closed.
  static std::optional<std::string> next(Stream& stream, std::chrono::milliseconds idle);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

}  // namespace testhost
