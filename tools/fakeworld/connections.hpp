// Cutting the world's own HTTP connections from the server side.
#pragma once

namespace fakeworld {

// Shuts both directions of the accepted connections on local port `local`
// whose peer uses port `peer` (0: every peer).
void shutdown_connections(int local, int peer);

}  // namespace fakeworld
