#pragma once

#include <string_view>

namespace platform::gtk {

// The page side of the bridge, injected before any page script runs. It
// defines window.__QUARVELIN_BRIDGE__ and talks to the "bridge" message handler.
extern const std::string_view kBridgeScript;

}  // namespace platform::gtk
