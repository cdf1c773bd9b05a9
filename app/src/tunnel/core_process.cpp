/*
 * Prepares and starts the easytier-core node. It resolves the bundled executable, picks loopback
 * ports, chooses a tunnel profile that adds extra flags, builds the argument list, and spawns the
 * process with the network secret passed in an environment variable. Callers run
 * start_core_with_ports first, then spawn_easytier_core, which resolves the profile, the sidecar
 * and the redaction texts itself. Each output stream gets its own CoreLineSanitizer, which drops
 * lines that echo the configuration and masks the redaction texts before logging. The exit
 * callback holds the tunnel state only weakly; it logs the exit, records it in the history and
 * raises the shared exited flag that the monitor polls.
 */
#include "tunnel/core_process.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <cerrno>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/debug_text.hpp"
#include "core/logger.hpp"
#include "core/net.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "platform/child_binding.hpp"

namespace tunnel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tunnel";

// Binds (and for TCP listens) on 127.0.0.1:port, then lets go again.
std::expected<void, std::string> try_bind(core::net::SocketKind kind, std::uint16_t port) {
  namespace net = core::net;
  net::Socket s = net::open_socket(kind);
  if (!s.valid()) return std::unexpected(net::error_text(net::last_error()));
  const bool stream = kind == net::SocketKind::Stream;
  // As the node's own listener would: a port in TIME_WAIT is still free.
  if (stream) net::allow_address_reuse(s.get());
  if (net::bind_loopback(s.get(), port) != 0) return std::unexpected(net::error_text(net::last_error()));
  if (stream && net::listen(s.get(), 1) != 0) return std::unexpected(net::error_text(net::last_error()));
  return {};
}

// "pinned-relay" is left out on purpose: it is reached only through the pinned flag in
// resolve_tunnel_profile, never by name from an override or an offer.
bool is_known_profile(std::string_view name) { return name == "nohp" || name == "kcp" || name == "relayonly"; }

// "nohp" and "pinned-relay" give the same flag. Any other name, "default" included, gives no extra
// arguments.
std::vector<std::string> profile_args(std::string_view name) {
  if (name == "nohp" || name == "pinned-relay") return {"--disable-udp-hole-punching"};
  if (name == "kcp") return {"--enable-kcp-proxy"};
  if (name == "relayonly") return {"--disable-p2p", "--disable-udp-hole-punching", "--disable-tcp-hole-punching"};
  return {};
}

// Lines holding these (in any letter case) echo the node's configuration.
constexpr std::array<std::string_view, 7> kConfigMarkers{
    "network_secret", "peer_url", "port_forward", "rpc_portal", "[network_identity]", "[[peer]]", "[flags]"};

std::string tcp_forward(const TunnelSession& session, const CorePorts& ports) {
  return fmt::format("tcp://127.0.0.1:{}/{}:{}", ports.local_game_port, session.game_node_virtual_ip, session.game_port);
}

class SpawnedCore final : public CoreChild {
 public:
  explicit SpawnedCore(core::Process process) : process_(std::move(process)) {}
  std::expected<void, std::string> kill() override {
    // A process that has already ended counts as killed.
    if (process_.try_wait()) return {};  // already gone
    if (!process_.kill()) return std::unexpected(fmt::format("process {} could not be signalled", process_.pid()));
    // A restart reuses the ports, so let the old node actually go first.
    if (!process_.wait_for(std::chrono::seconds{2}))
      return std::unexpected(fmt::format("process {} did not end after SIGKILL", process_.pid()));
    return {};
  }

 private:
  core::Process process_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_sidecar(const TunnelEnv& env, std::string_view name) {
  // Example: on Windows, the name "easytier-core" gives sidecar_dir/easytier-core.exe.
  std::filesystem::path path = env.sidecar_dir / (std::string(name) + kSidecarSuffix);
  // Only whether it is there: a file that cannot run is the start's to report.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // exists returns false without setting ec when the path is simply absent, so a no-such-file
    // code is reported in that case.
    const std::error_code why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(fmt::format("{}: {}", core::path_utf8(path), core::os_error_text(why.value())));
  }
  return path;
}

std::expected<std::uint16_t, std::string> reserve_local_port() {
  namespace net = core::net;
  net::Socket s = net::open_socket(net::SocketKind::Stream);
  // Binding to port 0 lets the system choose the port, which is then read back from the socket.
  if (!s.valid() || net::bind_loopback(s.get(), 0) != 0 || net::listen(s.get(), 1) != 0)
    return std::unexpected(
        fmt::format("failed to allocate a local port for EasyTier: {}", net::error_text(net::last_error())));
  auto port = net::local_port(s.get());
  if (!port)
    return std::unexpected(fmt::format("failed to read allocated local port: {}", net::error_text(net::last_error())));
  return *port;
}

std::expected<CorePorts, std::string> start_core_with_ports(std::optional<std::uint16_t>& previous_game_port,
                                                            const TunnelSession& session) {
  CorePorts ports;
  // The RPC port is reserved fresh on every start; only the game port is carried over.
  auto rpc = reserve_local_port();
  if (!rpc) return std::unexpected(rpc.error());
  ports.rpc_port = *rpc;

  // The old game port is reused only when it can still be bound. If another process now holds it,
  // a fresh port is reserved instead.
  if (previous_game_port && try_bind(core::net::SocketKind::Stream, *previous_game_port)) {
    ports.local_game_port = *previous_game_port;
  } else {
    auto fresh = reserve_local_port();
    if (!fresh) return std::unexpected(fresh.error());
    ports.local_game_port = *fresh;
  }
  // Written back so that the next restart tries this same port first.
  previous_game_port = ports.local_game_port;

  if (session.voice_port) {
    // The voice forward uses the same port number locally. When UDP cannot bind it, there is only
    // a warning: local_voice_port stays empty, so core_arguments adds no UDP forward, and
    // voice_unavailable is set for the status.
    if (auto bound = try_bind(core::net::SocketKind::Datagram, *session.voice_port); bound) {
      ports.local_voice_port = *session.voice_port;
    } else {
      const std::string why =
          fmt::format("local UDP port {} (needed for the Simple Voice Chat port-forward) is unavailable: {}",
                      *session.voice_port, bound.error());
      core::log_warn(kLogTarget, "voice forward disabled: {}", why);
      ports.voice_unavailable = true;
    }
  }
  return ports;
}

TunnelProfile resolve_tunnel_profile(const std::optional<std::string>& machine_override, const TunnelSession& session,
                                     std::string_view install_id, bool pinned) {
  // Starts as "default" with the reason "no profile offered"; the branches below only replace
  // these values.
  TunnelProfile p{"default", "no profile offered", {}, {}};
  std::optional<std::string> forced;
  if (machine_override) {
    // An override counts only when its trimmed value is "default" or a known profile. Any other
    // value is ignored as if it were unset, and the session's offer is used instead.
    std::string trimmed(core::utf8::trim(*machine_override));
    if (trimmed == "default" || is_known_profile(trimmed)) forced = trimmed;
  }
  if (forced) {
    p.name = *forced;
    p.source = "OVK_TUNNEL_PROFILE set on this machine";
  } else if (session.tunnel_profile) {
    const std::string offer(core::utf8::trim(*session.tunnel_profile));
    if (is_known_profile(offer)) {
      // An offer is taken only when the install id is non-empty and equals a trimmed list entry,
      // compared ASCII-case-insensitively. For example, "abc123" matches " ABC123 ".
      const bool listed = !install_id.empty() && std::any_of(session.tunnel_profile_installs.begin(),
                                                             session.tunnel_profile_installs.end(), [&](const auto& e) {
                                                               return core::ascii_iequals(core::utf8::trim(e),
                                                                                                 install_id);
                                                             });
      if (listed) {
        p.name = offer;
        p.source = "offered by the control plane, this install is on the opt-in list";
      } else {
        // The name stays "default"; only the source records that the offer was declined.
        p.source = "offered by the control plane, this install is NOT on the opt-in list";
      }
    }
  }
  std::string suffix;
  if (pinned) {
    // Pinning renames only "default". A forced or accepted profile keeps its name and flags and
    // just gains the suffix.
    if (p.name == "default") p.name = "pinned-relay";
    suffix = "; pinned to the relay after the direct-first window";
  }
  p.extra_args = profile_args(p.name);

  // Renders the extra arguments as a bracketed, comma-separated list of quoted strings for the
  // description.
  std::string args = "[";
  for (std::size_t i = 0; i < p.extra_args.size(); ++i) {
    if (i) args += ", ";
    args += core::utf8::debug_quoted(p.extra_args[i]);
  }
  args += "]";
  p.description = fmt::format("tunnel profile resolved: {} ({}{}; install {}; extra easytier args: {})", p.name,
                              p.source, suffix, core::utf8::first_chars(install_id, 8), args);
  return p;
}

std::vector<std::string> core_arguments(const TunnelSession& session, const CorePorts& ports,
                                        const TunnelProfile& profile) {
  // The network name is on the command line; the secret is not.
  std::vector<std::string> args{"--network-name", session.network_name,  "--no-tun",
                                "--dhcp",         "--no-listener",       "--instance-name",
                                "ovk-launcher",   "--rpc-portal",        std::to_string(ports.rpc_port),
                                "--port-forward", tcp_forward(session, ports)};
  // The UDP forward is added only when start_core_with_ports managed to bind the voice port.
  if (ports.local_voice_port && session.voice_port) {
    args.push_back("--port-forward");
    args.push_back(fmt::format("udp://127.0.0.1:{}/{}:{}", *ports.local_voice_port, session.game_node_virtual_ip,
                               *session.voice_port));
  }
  args.insert(args.end(), profile.extra_args.begin(), profile.extra_args.end());
  for (const auto& peer : session.signaling_peers) {
    args.push_back("--peers");
    args.push_back(peer);
  }
  return args;
}

std::vector<std::string> core_redactions(const TunnelSession& session, const CorePorts& ports) {
  std::vector<std::string> list;
  // An empty secret is left out; sanitize_core_log_line would skip an empty entry anyway.
  if (!session.network_secret.empty()) list.push_back(session.network_secret);
  list.insert(list.end(), session.signaling_peers.begin(), session.signaling_peers.end());
  // The whole forward text is masked, and the node address is also masked on its own wherever it
  // appears.
  list.push_back(tcp_forward(session, ports));
  list.push_back(session.game_node_virtual_ip);
  return list;
}

std::optional<std::string> sanitize_core_log_line(std::string_view line, const std::vector<std::string>& redactions) {
  // The markers are all lowercase, so lowering the line makes the match case-insensitive. A
  // matching line is dropped whole rather than masked.
  const std::string lower = core::ascii_lower(line);
  for (std::string_view marker : kConfigMarkers) {
    if (lower.find(marker) != std::string::npos) return std::nullopt;
  }
  std::string out(line);
  for (const auto& entry : redactions) {
    if (entry.empty()) continue;
    std::size_t at = 0;
    // After a replacement, the search resumes past the inserted "<redacted>", so the inserted text
    // is never searched again.
    while ((at = out.find(entry, at)) != std::string::npos) {
      out.replace(at, entry.size(), "<redacted>");
      at += std::string_view("<redacted>").size();
    }
  }
  return out;
}

CoreLineSanitizer::CoreLineSanitizer(std::vector<std::string> redactions) : redactions_(std::move(redactions)) {
  std::size_t longest = 0;
  for (const auto& entry : redactions_) longest = std::max(longest, entry.size());
  for (std::string_view marker : kConfigMarkers) longest = std::max(longest, marker.size());
  // The markers alone make longest at least 18 ("[network_identity]"), so this never underflows
  // and overlap_ is at least 17.
  overlap_ = longest - 1;
}

namespace {

// The held-back end of a line whose rest was cut off: whatever of it could
// begin a secret is redacted, since the rest of the secret never comes.
std::string redact_unfinished(std::string text, const std::vector<std::string>& redactions) {
  for (const auto& entry : redactions) {
    // Tries the entry's proper prefixes from longest to shortest, capped at the text's length.
    // Example: text "key=abc" with entry "abcdef" finds "abc" and becomes "key=<redacted>". A full
    // entry needs no check here because it was already masked.
    for (std::size_t n = std::min(entry.size(), text.size() + 1); n-- > 1;) {
      if (text.ends_with(std::string_view(entry).substr(0, n))) {
        text.replace(text.size() - n, n, "<redacted>");
        break;
      }
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> CoreLineSanitizer::piece(std::string_view text, bool ends_line) {
  // The process layer hands a line over in pieces only when it cut the
  // line: the piece after the carry is the cut note, never the rest of a
  // secret.
  std::string joined = ends_line ? redact_unfinished(std::move(carry_), redactions_) : std::move(carry_);
  carry_.clear();
  joined += text;
  // Once a line has matched a marker, its remaining pieces are swallowed until the piece that ends
  // the line clears the flag.
  if (dropping_) {
    dropping_ = !ends_line;
    return std::nullopt;
  }
  auto kept = sanitize_core_log_line(joined, redactions_);
  if (!kept) {
    dropping_ = !ends_line;
    return std::nullopt;
  }
  if (ends_line) return kept;
  // Whatever could begin a secret or a marker that the next piece completes
  // waits for that piece; never cut inside a UTF-8 sequence.
  std::size_t cut = kept->size() > overlap_ ? kept->size() - overlap_ : 0;
  while (cut > 0 && (static_cast<unsigned char>((*kept)[cut]) & 0xC0) == 0x80) --cut;
  carry_ = kept->substr(cut);
  kept->resize(cut);
  if (kept->empty()) return std::nullopt;
  return kept;
}

std::expected<CoreProcess, std::string> spawn_easytier_core(const TunnelEnv& env,
                                                            const std::shared_ptr<TunnelState>& state,
                                                            const TunnelSession& session, const CorePorts& ports,
                                                            bool pinned) {
  // The machine override is read only when the environment supplies the callback; otherwise there
  // is none.
  const std::optional<std::string> override = env.profile_override ? env.profile_override() : std::nullopt;
  TunnelProfile profile = resolve_tunnel_profile(override, session, env.install_id(), pinned);
  core::log_info(kLogTarget, "{}", profile.description);

  auto program = resolve_sidecar(env, kCoreSidecar);
  if (!program) return std::unexpected("failed to resolve bundled easytier-core sidecar: " + program.error());

  // Shared between the exit callback and the returned CoreProcess, so whoever holds the result
  // sees when the node ends.
  auto exited = std::make_shared<std::atomic<bool>>(false);
  // One per stream: each is fed by its own reader thread.
  struct Sanitizers {
    CoreLineSanitizer out, err;
  };
  const auto redactions = core_redactions(session, ports);
  auto sanitizers =
      std::make_shared<Sanitizers>(Sanitizers{CoreLineSanitizer(redactions), CoreLineSanitizer(redactions)});
  // Held weakly so that the running process does not keep the tunnel state alive. If the state is
  // gone, the exit is still logged and the flag still set, but no history entry is added.
  std::weak_ptr<TunnelState> weak_state = state;

  core::ProcessSpec spec;
  spec.program = core::path_utf8(*program);
  spec.args = core_arguments(session, ports, profile);
  spec.env_set[kNetworkSecretEnv] = session.network_secret;
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Lines;
  // The node dies with its handle, and its own children with it.
  spec.new_process_group = true;
  spec.kill_on_drop = true;
  spec.on_line_piece = [sanitizers](core::OutputStream stream, std::string text, bool ends_line) {
    // Lines from stderr are logged as warnings, lines from stdout as info.
    auto& sanitizer = stream == core::OutputStream::Stderr ? sanitizers->err : sanitizers->out;
    auto kept = sanitizer.piece(text, ends_line);
    if (!kept) return;
    if (stream == core::OutputStream::Stderr)
      core::log_warn(kLogTarget, "[easytier-core] {}", *kept);
    else
      core::log_info(kLogTarget, "[easytier-core] {}", *kept);
  };
  spec.on_exit = [exited, weak_state](const core::ExitStatus& status) {
    auto state = weak_state.lock();
    const bool game_running = state && state->game_running.load();
    const std::string payload = fmt::format("TerminatedPayload {{ code: {}, signal: {} }}",
                                            core::some_or_none(status.code), core::some_or_none(status.signal));
    core::log_warn(kLogTarget, "[easytier-core] exited on its own or was killed: {} (game_running={})", payload,
                   game_running);
    if (state) push_tunnel_history(*state, fmt::format("easytier-core exited {} game_running={}", payload, game_running));
    exited->store(true);
  };

  auto process = core::spawn(std::move(spec));
  if (!process) return std::unexpected("failed to start easytier-core: " + process.error());
  // The core must not outlive the launcher, even when the launcher is killed.
  platform::assign_to_kill_on_close_job(static_cast<std::uint32_t>(process->pid()));
  // SpawnedCore owns the process. Its kill skips an already-ended node, otherwise signals it and
  // waits up to two seconds so the ports are free for a restart.
  return CoreProcess{std::make_unique<SpawnedCore>(std::move(*process)), std::move(exited),
                     std::move(profile.description)};
}

}  // namespace tunnel
