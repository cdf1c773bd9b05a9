// Events from the back end to the page go through one process-wide sink. The
// shell installs the real bridge once its window exists; until then events
// are dropped. Payloads are ordered JSON because several events promise a
// fixed key order to the page.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/panic.hpp"

namespace platform {

using EventSink = std::function<void(std::string name, nlohmann::ordered_json payload)>;

namespace events_detail {
struct SinkSlot {
  std::mutex mu;
  EventSink sink;
};
inline SinkSlot& sink_slot() {
  static SinkSlot slot;
  return slot;
}
}  // namespace events_detail

// Replaces the sink (an empty function removes it) and returns the previous one.
inline EventSink set_event_sink(EventSink sink) {
  auto& slot = events_detail::sink_slot();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.sink, std::move(sink));
}

// Sends one event from any thread. The sink runs outside the slot's lock, so
// it may emit again. A sink that throws is reported as the error text; with
// no sink installed the event is dropped and that is not an error.
inline std::expected<void, std::string> emit_event(std::string name, nlohmann::ordered_json payload) {
  EventSink sink;
  {
    auto& slot = events_detail::sink_slot();
    std::lock_guard lock(slot.mu);
    sink = slot.sink;
  }
  if (!sink) return {};
  try {
    sink(std::move(name), std::move(payload));
  } catch (...) {
    return std::unexpected(core::current_exception_text());
  }
  return {};
}

// Installs a sink for the lifetime of the guard and puts the previous one back.
class ScopedEventSink {
 public:
  explicit ScopedEventSink(EventSink sink) : previous_(set_event_sink(std::move(sink))) {}
  ~ScopedEventSink() { set_event_sink(std::move(previous_)); }
  ScopedEventSink(const ScopedEventSink&) = delete;
  ScopedEventSink& operator=(const ScopedEventSink&) = delete;

 private:
  EventSink previous_;
};

}  // namespace platform
