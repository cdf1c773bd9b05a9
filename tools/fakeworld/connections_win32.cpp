#include "fakeworld/connections.hpp"

namespace fakeworld {

// Winsock offers no way to find the sockets that httplib accepted, so on
// Windows connections are left to end on their own; scenarios that cut a
// connection mid-answer do not cut it there.
void shutdown_connections(int, int) {}

}  // namespace fakeworld
