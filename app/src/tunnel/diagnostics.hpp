// The text of the tunnel_diagnostics command: the current status, idle time,
// flags and counters, then the status history with each entry's age.
#pragma once

#include <string>

#include "tunnel/tunnel_state.hpp"

namespace tunnel {

std::string tunnel_diagnostics_text(const TunnelState& state);

}  // namespace tunnel
