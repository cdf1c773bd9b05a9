#pragma once

#include <string>
#include <string_view>

namespace testhost {

// The page's bridge over HTTP: the window's own bridge script (the same
// window.__QUARVELIN_BRIDGE__), on a channel that sends commands to POST
// /invoke and takes events from one event stream at /events.
const std::string& bridge_js();

inline constexpr std::string_view kBridgePath = "/__testhost/bridge.js";

}  // namespace testhost
