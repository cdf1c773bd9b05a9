// The easytier-core node: local ports, the tunnel profile, the command line,
// the start, and the output watcher that logs the node with secrets removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/session_record.hpp"
#include "tunnel/tunnel_env.hpp"
#include "tunnel/tunnel_state.hpp"

namespace tunnel {

inline constexpr const char* kCoreSidecar = "easytier-core";
inline constexpr const char* kCliSidecar = "easytier-cli";
// The sidecars' file names end in this on disk.
#ifdef _WIN32
inline constexpr const char* kSidecarSuffix = ".exe";
#else
inline constexpr const char* kSidecarSuffix = "";
#endif
// easytier-core reads the secret from here, so it never shows on a command line.
inline constexpr const char* kNetworkSecretEnv = "ET_NETWORK_SECRET";

// The program of a bundled sidecar, or why it is not there.
std::expected<std::filesystem::path, std::string> resolve_sidecar(const TunnelEnv& env, std::string_view name);

// A free TCP port on 127.0.0.1.
std::expected<std::uint16_t, std::string> reserve_local_port();

struct CorePorts {
  std::uint16_t rpc_port = 0;
  std::uint16_t local_game_port = 0;
  std::optional<std::uint16_t> local_voice_port;
  bool voice_unavailable = false;
};

// Fresh RPC port; the previous game port again while it can be bound (so a
// running game keeps its target); the voice port itself when UDP can bind it.
std::expected<CorePorts, std::string> start_core_with_ports(std::optional<std::uint16_t>& previous_game_port,
                                                            const TunnelSession& session);

struct TunnelProfile {
  std::string name;    // "default", "nohp", "kcp", "relayonly", "pinned-relay"
  std::string source;  // why this profile
  std::vector<std::string> extra_args;
  std::string description;  // the "tunnel profile resolved: ..." text
};

TunnelProfile resolve_tunnel_profile(const std::optional<std::string>& machine_override, const TunnelSession& session,
                                     std::string_view install_id, bool pinned);

// The node's arguments, in the order the node is given them. The secret is
// not among them: it travels in kNetworkSecretEnv.
std::vector<std::string> core_arguments(const TunnelSession& session, const CorePorts& ports,
                                        const TunnelProfile& profile);

// Texts to hide in every logged line: the secret, the peers, the forward, the node address.
std::vector<std::string> core_redactions(const TunnelSession& session, const CorePorts& ports);

// The line to log, or none for lines that echo the node's configuration.
std::optional<std::string> sanitize_core_log_line(std::string_view line, const std::vector<std::string>& redactions);

// Sanitises one output stream of the node as the process layer hands it
// over: an over-long line comes in pieces, and a secret or a configuration
// marker cut in two by them is still found, because the tail of a piece that
// could start one is held back and put before the next piece.
class CoreLineSanitizer {
 public:
  explicit CoreLineSanitizer(std::vector<std::string> redactions);
  // The text to log for this piece, or none.
  std::optional<std::string> piece(std::string_view text, bool ends_line);

 private:
  std::vector<std::string> redactions_;
  std::size_t overlap_ = 0;  // the longest text to find, less one
  std::string carry_;
  bool dropping_ = false;  // the line echoes the configuration: drop its rest too
};

struct CoreProcess {
  std::unique_ptr<CoreChild> child;
  std::shared_ptr<std::atomic<bool>> exited;
  std::string profile_description;
};

// Starts the node and its output watcher. The watcher logs every line
// (sanitised), and on termination logs it, notes it in the history and sets
// the exited flag.
std::expected<CoreProcess, std::string> spawn_easytier_core(const TunnelEnv& env,
                                                            const std::shared_ptr<TunnelState>& state,
                                                            const TunnelSession& session, const CorePorts& ports,
                                                            bool pinned);

}  // namespace tunnel
