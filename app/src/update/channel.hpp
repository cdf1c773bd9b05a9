// The player's release channel on the backend: read it, and switch it for
// those the backend allows.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/api_client.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "shell/config.hpp"

namespace update {

struct ChannelView {
  std::string channel;
  bool can_switch_channel = false;
  std::vector<std::string> roles;
  bool is_admin = false;
  std::optional<std::string> update_feed_url;
  std::optional<std::string> modpack_manifest_path;
  std::optional<std::string> modpack_version;
  std::optional<std::string> modpack_manifest_url;
};

struct ChannelTimeouts {
  std::chrono::milliseconds request{10'000};
};

std::string channel_endpoint_url(std::string_view api_base_url);

// The manifest address is always the launcher's own: the base address
// without trailing "/" followed by the path as it is, or null without a path.
ChannelView with_modpack_manifest_url(std::string_view api_base_url, ChannelView view);

// All eight keys, absent texts as null.
nlohmann::ordered_json channel_view_to_json(const ChannelView& view);

std::expected<ChannelView, account::ApiError> get_channel(const core::HttpClient& client,
                                                          const shell::AppConfig& config, std::string_view token,
                                                          ChannelTimeouts timeouts = {});

// Only "stable" and "beta" are sent; a success is recorded at once in the
// channel status and announced.
std::expected<ChannelView, account::ApiError> set_channel(const core::HttpClient& client,
                                                          const shell::AppConfig& config, std::string_view token,
                                                          std::string_view channel, ChannelTimeouts timeouts = {});

}  // namespace update

namespace core::json {

template <>
struct Record<update::ChannelView> {
  using T = update::ChannelView;
  static constexpr std::string_view name = "struct ChannelView";
  static constexpr auto fields = std::make_tuple(
      required("channel", &T::channel), with_default("canSwitchChannel", &T::can_switch_channel),
      with_default("roles", &T::roles), with_default("isAdmin", &T::is_admin),
      optional("updateFeedUrl", &T::update_feed_url), optional("modpackManifestPath", &T::modpack_manifest_path),
      optional("modpackVersion", &T::modpack_version), optional("modpackManifestUrl", &T::modpack_manifest_url));
};

}  // namespace core::json
