// The two setup locks: the runtime step (Play's runtime step and
// ensure_runtime) and the mod pack synchronisation each run under their own
// one-permit fair lock, waited for without a time-out. Nobody holds both.
// The update idle test only tries them (FairLock::try_lock never jumps the
// queue, so a waiting Play counts as busy too).
//
// The runtime step's progress event lives here as well, since Play sends it
// while it holds the runtime lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fair_lock.hpp"

namespace provision {

struct SetupLocks {
  core::FairLock runtime_lock;
  core::FairLock mods_lock;
};

// The payload of "runtime-setup-progress", keys in this order.
struct RuntimeProgress {
  std::string stage;  // "checking-java", "installing-java", "checking-minecraft", "installing-minecraft", "done"
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  // Not 0 while a download waits to make this attempt; sent as
  // "code": "retrying" and "attempt" after the bytes.
  int retry_attempt = 0;
};

nlohmann::ordered_json runtime_progress_to_json(const RuntimeProgress& progress);

// Sends one "runtime-setup-progress"; a failed send is logged and otherwise ignored.
void emit_runtime_progress(std::string_view stage, std::uint64_t bytes_done, std::uint64_t bytes_total,
                           int retry_attempt = 0);

}  // namespace provision
