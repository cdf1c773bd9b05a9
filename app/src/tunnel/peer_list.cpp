/*
 * Runs the cli's peer list against the node's local RPC port, decodes its JSON rows and reduces
 * them to a snapshot: this node's NAT type and virtual IPv4 from its Local row, and whether the
 * game node's row is direct, with its latency. A failure to resolve, run or parse becomes an error
 * text; the path chooser logs it and polls again.
 */
#include "tunnel/peer_list.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/json.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "tunnel/core_process.hpp"

// Row decoding: cost, ipv4 and nat_type fall back to defaults when absent, and lat_ms is kept as
// raw JSON so both a number and a text can be read later.
template <>
struct core::json::Record<tunnel::CliPeerRow> {
  using R = tunnel::CliPeerRow;
  static constexpr std::string_view name = "struct CliPeerRow";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(core::json::with_default("cost", &R::cost),
                                                 core::json::with_default("ipv4", &R::ipv4),
                                                 core::json::with_default("nat_type", &R::nat_type),
                                                 core::json::optional("lat_ms", &R::lat_ms));
};

namespace tunnel {

namespace {

// Accepts only a text that is wholly one decimal number: "12.5" gives 12.5, while an empty text,
// "12.5x" or leading junk give none.
std::optional<double> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint32_t> deserialize_lat_ms(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  std::optional<double> v;
  if (value->is_number()) {
    v = value->get<double>();
  } else if (value->is_string()) {
    std::string_view text = core::utf8::trim(value->get_ref<const std::string&>());
    while (text.size() >= 2 && text.substr(text.size() - 2) == "ms") text.remove_suffix(2);
    // Every trailing "ms" was stripped before this, and the text is trimmed again so "12.5 ms"
    // reads as 12.5.
    v = read_decimal(core::utf8::trim(text));
  }
  // NaN, infinity and negatives give none, and so does any other JSON kind such as a bool, which
  // leaves the value empty.
  if (!v || std::isnan(*v) || std::isinf(*v) || *v < 0) return std::nullopt;
  // Rounded to the nearest whole ms (12.5 gives 13, 12.4 gives 12); anything at or past the uint32
  // maximum is capped there.
  const double rounded = std::round(*v);
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::expected<PeerListSnapshot, std::string> parse_peer_list(std::string_view json, std::string_view game_node_ip) {
  auto rows = core::json::decode<std::vector<CliPeerRow>>(json);
  if (!rows) return std::unexpected("failed to parse easytier-cli peer list JSON: " + rows.error());
  PeerListSnapshot snap;
  for (const auto& row : *rows) {
    // Only the first Local row is read; an empty NAT type or blank IPv4 leaves that field unset
    // rather than empty.
    if (row.cost == "Local") {
      if (!row.nat_type.empty()) snap.own_nat_type = row.nat_type;
      std::string ip(core::utf8::trim(row.ipv4));
      if (!ip.empty()) snap.own_ipv4 = std::move(ip);
      break;
    }
  }
  for (const auto& row : *rows) {
    // The game node is matched by exact ipv4 text, untrimmed unlike this node's own address; the
    // first match wins.
    if (row.ipv4 != game_node_ip) continue;
    GameNodeSeen seen;
    // Only a p2p cost counts as direct, and only a direct row keeps a latency; a relayed row's
    // lat_ms is ignored.
    seen.direct = row.cost == "p2p";
    if (seen.direct) seen.latency_ms = deserialize_lat_ms(row.lat_ms);
    snap.game_node = seen;
    break;
  }
  return snap;
}

std::expected<PeerListSnapshot, std::string> easytier_peer_list(const TunnelEnv& env, std::uint16_t rpc_port,
                                                                std::string_view game_node_ip) {
  auto program = resolve_sidecar(env, kCliSidecar);
  if (!program) return std::unexpected("failed to resolve bundled easytier-cli sidecar: " + program.error());
  core::ProcessSpec spec;
  spec.program = core::path_utf8(*program);
  spec.args = {"-p", fmt::format("127.0.0.1:{}", rpc_port), "-o", "json", "peer", "list"};
  // Bounded by the cli time-out so one poll cannot hang on the cli.
  auto run = core::run_to_completion(std::move(spec), env.settings.cli_timeout);
  if (!run) return std::unexpected("failed to run easytier-cli peer list: " + run.error().message);
  // A non-zero exit is an error even when some JSON was printed; stdout is parsed only after a
  // clean exit.
  if (!run->status.success()) {
    return std::unexpected(fmt::format("easytier-cli peer list exited with {}: {}",
                                       core::some_or_none(run->status.code),
                                       run->stderr_text));
  }
  return parse_peer_list(run->stdout_text, game_node_ip);
}

}  // namespace tunnel
