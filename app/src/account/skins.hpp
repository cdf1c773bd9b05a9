// The player's skin between the front end and the backend: reading the skin
// record and its image, and uploading a checked PNG with its model variant.
// Failures are plain texts.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/api_client.hpp"

namespace account {

inline constexpr std::size_t kMaxSkinBytes = 65'536;

struct SkinInfo {
  std::string account_id;
  bool has_skin = false;
  // Passed on as the backend names it.
  std::string variant;
  std::optional<std::string> updated_at;
  std::optional<std::string> image_path;
  std::optional<std::string> minecraft_username;

  friend bool operator==(const SkinInfo&, const SkinInfo&) = default;
};

// The record with its image in standard base64, or none without an image path.
struct SkinWithImage {
  SkinInfo info;
  std::optional<std::string> image_base64;
};

// `backend.skins.mePath`, or "backend.skins.mePath is not configured".
std::expected<std::string, std::string> skins_me_path(const shell::AppConfig& config);

// A PNG signature and a 64x64 (or legacy 64x32) header, judged by the first
// 24 bytes alone.
std::expected<void, std::string> check_skin_png(std::string_view bytes);

// A successful answer's body as one SkinInfo; the fault is the HTTP client's
// text (no detail of a JSON fault).
std::expected<SkinInfo, std::string> parse_skin_info(const ApiAnswer& answer);

// Six keys in field order, absent values as null; the second adds
// "imageBase64".
nlohmann::ordered_json skin_info_to_json(const SkinInfo& info);
nlohmann::ordered_json skin_with_image_to_json(const SkinWithImage& skin);

std::expected<SkinInfo, std::string> upload_skin(const core::HttpClient& client, const shell::AppConfig& config,
                                                 std::string_view token, std::string_view image_base64,
                                                 std::string_view variant, const ApiTimeouts& timeouts = {});

// The image path of the record must be a path on the backend's own host:
// anything else would carry the bearer token elsewhere and is refused.
std::expected<SkinWithImage, std::string> get_skin(const core::HttpClient& client, const shell::AppConfig& config,
                                                   std::string_view token, const ApiTimeouts& timeouts = {});

}  // namespace account

template <>
struct core::json::Record<account::SkinInfo> {
  static constexpr std::string_view name = "struct SkinInfo";
  static constexpr auto fields =
      std::make_tuple(core::json::required("accountId", &account::SkinInfo::account_id),
                      core::json::required("hasSkin", &account::SkinInfo::has_skin),
                      core::json::required("variant", &account::SkinInfo::variant),
                      core::json::optional("updatedAt", &account::SkinInfo::updated_at),
                      core::json::optional("imagePath", &account::SkinInfo::image_path),
                      core::json::optional("minecraftUsername", &account::SkinInfo::minecraft_username));
  static constexpr bool array_form = false;
};
