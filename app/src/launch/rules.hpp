// Whether a ruled launch argument or a library applies on this machine.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launch/host_platform.hpp"
#include "launch/records_args.hpp"

namespace launch {

using FeatureSet = std::set<std::string, std::less<>>;

// The launcher features rules may ask for: quick play into a multiplayer
// server, which is how the game joins the tunnel. Every other feature counts
// as disabled.
const FeatureSet& enabled_features();

// The last rule that applies decides; an empty list allows and a list in
// which no rule applies denies. The machine is 64-bit, so an arch of "x86"
// never matches.
bool rules_allow(const std::vector<Rule>& rules, const FeatureSet& features,
                 const HostPlatform& host = host_platform());

}  // namespace launch
