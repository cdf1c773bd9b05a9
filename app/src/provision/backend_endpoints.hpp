// Addresses and the authorization header of the maker's backend. Every
// request to it carries the player's access token; everything that builds a
// backend address goes through backend_url so the base is trimmed alike.
#pragma once

#include <string>
#include <string_view>

namespace provision {

// Paths the launcher requests itself (the manifests and the tunnel bootstrap
// path come from the configuration).
inline constexpr std::string_view kPathReportPath = "/v1/tunnel/path-report";
inline constexpr std::string_view kUpdateFeedPath = "/v1/launcher/update-feed";
inline constexpr std::string_view kChannelPath = "/v1/launcher/channel";
// Named in the skin loader's file; the launcher never requests it.
inline constexpr std::string_view kSkinTexturePath = "/v1/skins/by-username/{USERNAME}/texture.png";

// `api_base_url` without any trailing "/", followed by `path` unchanged (no
// separator is added when the path has none).
std::string backend_url(std::string_view api_base_url, std::string_view path);

// "Bearer <token>"; an empty token still gives the header, so the backend
// is the one to refuse it.
std::string bearer_value(std::string_view token);

}  // namespace provision
