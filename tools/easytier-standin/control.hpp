// What the stand-ins read and write beside themselves.
//
// standin.json (optional; read again whenever it matters, so a test can
// change the world while a node runs):
//   version        {"exitCode": 0, "stderr": "", "hangMs": 0}   what --version
//                  does (hangMs: first sleep that long)
//   exitAfterMs    the node ends by itself after this long, with exitCode
//   exitCode       (1 by default)
//   natType        this node's NAT type ("FullCone")
//   ownIpv4        this node's virtual address ("10.144.0.2"; "" = no DHCP lease)
//   gameNode       "direct" | "relay" | "none"      how the game node is seen
//   directNeedsHolePunching  a direct path is impossible with hole punching
//                  off (--disable-udp-hole-punching, --disable-p2p); true by default
//   latMs          the game node row's "lat_ms" (any JSON value; 12 by default)
//   targets        {"<virtual ip>:<port>": "127.0.0.1:<real port>"}: where
//                  forwarded connections and datagrams really go
//   cli            "ok" | "fail" | "garbage" | "hang"   what easytier-cli answers
//                  (hang: never, until killed)
//   builtinServer  with no target for a forward, the node answers a status
//                  ping itself (true by default: the demo has no game server)
//   echoConfig     the node prints its configuration (secret included) at start
//   secretAtCut    n: the node prints one line of n "x" followed by its secret,
//                  so a reader that cuts long lines cuts through the secret
//   outliveParent  the node keeps running when its parent ends (as a real
//                  node would); by default it ends with its parent
//
//   recordStarts   keep core-starts.log (below)
//
// With recordStarts the node appends one JSON line per start to core-starts.log:
//   {"pid": n, "args": [...], "secretEnv": "..."}
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

// The folder the program was started from (argv[0]'s folder).
std::filesystem::path own_dir(const char* argv0);

// Output bytes as written, "\n" alone, like the real Rust programs; the
// Windows C runtime would otherwise turn every "\n" into "\r\n".
void raw_stdio();

// standin.json of that folder, or an empty object.
nlohmann::json read_control(const std::filesystem::path& dir);

// A member of the control object, or the fallback.
template <class T>
T get(const nlohmann::json& control, const char* key, T fallback) {
  auto it = control.find(key);
  if (it == control.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (...) {
    return fallback;
  }
}

}  // namespace standin
