/*
 * Builds the runtime-setup-progress payload and sends it through the platform event sink, logging
 * rather than failing when the send does not go through.
 */
#include "provision/setup_locks.hpp"

#include "core/logger.hpp"
#include "platform/events.hpp"

namespace provision {

nlohmann::ordered_json runtime_progress_to_json(const RuntimeProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stage"] = progress.stage;
  out["bytesDone"] = progress.bytes_done;
  out["bytesTotal"] = progress.bytes_total;
  // The retry keys appear only for a positive attempt, so a plain progress update carries just the
  // stage and byte counts.
  if (progress.retry_attempt > 0) {
    out["code"] = "retrying";
    out["attempt"] = progress.retry_attempt;
  }
  return out;
}

void emit_runtime_progress(std::string_view stage, std::uint64_t bytes_done, std::uint64_t bytes_total,
                           int retry_attempt) {
  constexpr std::string_view kEvent = "runtime-setup-progress";
  auto sent = platform::emit_event(
      std::string(kEvent), runtime_progress_to_json({std::string(stage), bytes_done, bytes_total, retry_attempt}));
  if (!sent) core::log_warn("app_lib::runtime", "failed to emit {}: {}", kEvent, sent.error());
}

}  // namespace provision
