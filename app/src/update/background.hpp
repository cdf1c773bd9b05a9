// The background check: at a fixed interval, look for a newer launcher,
// download it silently and park it until a safe moment. It never installs.
#pragma once

#include "core/cancel.hpp"
#include "shell/config.hpp"
#include "update/update_context.hpp"

namespace update {

// One pass, as the loop runs it on every tick.
void background_update_pass(const UpdateContext& ctx, const shell::AppConfig& config);

// Ticks every period, the first one at once and ignored, so the first pass
// runs one period after the start; ticks missed during a long pass are run
// one after the other. Runs until the flag is set (in production, never).
void background_update_loop(const ContextProvider& context, const shell::AppConfig& config, core::Duration period,
                            const core::CancelFlag& stop = {});

// Logs and returns when updates are off; otherwise starts the loop as a
// task that nobody waits for. The flag is for tests.
void start_background_update_check(ContextProvider context, shell::AppConfig config, core::CancelFlag stop = {});

}  // namespace update
