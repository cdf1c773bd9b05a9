/*
 * get_channel and set_channel both send an authenticated request to the same endpoint through
 * exchange. exchange applies the timeout, reads the body, decodes a ChannelView and rebuilds the
 * manifest address from the configured base. set_channel checks the channel name locally before
 * sending. On success it records and announces the new channel and feed. channel_view_to_json
 * renders a view for the page.
 */
#include "update/channel.hpp"

#include <fmt/format.h>

#include "update/update_state.hpp"

namespace update {

namespace {

std::expected<ChannelView, account::ApiError> exchange(const core::HttpClient& client, const shell::AppConfig& config,
                                                       core::HttpRequest request, ChannelTimeouts timeouts) {
  // The request timeout replaces whatever api_request set.
  request.timeout = timeouts.request;
  // The body is read whatever the status, up to kMaxAnswerBytes, so the response reader also sees
  // error bodies.
  auto answer = account::send_for_answer(client, request, account::ReadBody::Always, kMaxAnswerBytes);
  // Transport failures become an ApiError of kind "network".
  if (!answer) return std::unexpected(account::api_error_new("network", answer.error().text()));
  auto view = account::read_api_response<ChannelView>(*answer);
  if (!view) return std::unexpected(view.error());
  // Any modpackManifestUrl the backend sent is discarded and rebuilt from the local base.
  return with_modpack_manifest_url(config.backend.api_base_url, std::move(*view));
}

}  // namespace

std::string channel_endpoint_url(std::string_view api_base_url) {
  return account::api_url(api_base_url, "/v1/launcher/channel");
}

ChannelView with_modpack_manifest_url(std::string_view api_base_url, ChannelView view) {
  if (!view.modpack_manifest_path) {
    view.modpack_manifest_url.reset();
    return view;
  }
  std::string_view base = api_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  view.modpack_manifest_url = std::string(base) + *view.modpack_manifest_path;
  return view;
}

nlohmann::ordered_json channel_view_to_json(const ChannelView& view) {
  // Absent texts become JSON null, so all eight keys are always present.
  auto text = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["channel"] = view.channel;
  out["canSwitchChannel"] = view.can_switch_channel;
  out["roles"] = view.roles;
  out["isAdmin"] = view.is_admin;
  out["updateFeedUrl"] = text(view.update_feed_url);
  out["modpackManifestPath"] = text(view.modpack_manifest_path);
  out["modpackVersion"] = text(view.modpack_version);
  out["modpackManifestUrl"] = text(view.modpack_manifest_url);
  return out;
}

std::expected<ChannelView, account::ApiError> get_channel(const core::HttpClient& client,
                                                          const shell::AppConfig& config, std::string_view token,
                                                          ChannelTimeouts timeouts) {
  return exchange(client, config,
                  account::api_request(core::HttpMethod::Get, channel_endpoint_url(config.backend.api_base_url), token),
                  timeouts);
}

std::expected<ChannelView, account::ApiError> set_channel(const core::HttpClient& client,
                                                          const shell::AppConfig& config, std::string_view token,
                                                          std::string_view channel, ChannelTimeouts timeouts) {
  // Other names are refused with kind "invalid" before any request is sent.
  if (channel != "stable" && channel != "beta")
    return std::unexpected(account::api_error_new("invalid", fmt::format("unknown channel {}", channel)));
  auto request = account::api_request(core::HttpMethod::Put, channel_endpoint_url(config.backend.api_base_url), token);
  account::set_json_body(request, nlohmann::json{{"channel", std::string(channel)}});
  auto view = exchange(client, config, std::move(request), timeouts);
  if (!view) return view;
  // A missing feed URL is recorded as an empty string.
  emit_update_channel(record_channel_choice(view->channel, view->update_feed_url.value_or("")));
  return view;
}

}  // namespace update
