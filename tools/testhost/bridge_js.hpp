#pragma once

#include <string_view>

namespace testhost {

// The page's bridge over HTTP: the same window.__QUARVELIN_BRIDGE__ object
// the window injects, with invoke going to POST /invoke and events coming
// from one event stream at /events.
extern const std::string_view kBridgeJs;

inline constexpr std::string_view kBridgePath = "/__testhost/bridge.js";

}  // namespace testhost
