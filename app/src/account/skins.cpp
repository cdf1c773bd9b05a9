/*
 * Talks to the backend's skin endpoint at the configured me path. get_skin reads the JSON record
 * and, when it names an image, fetches that image with the same bearer token and base64-encodes
 * it. upload_skin checks the variant, decoded size and PNG header locally before sending a PUT, so
 * bad input never reaches the network. check_skin_png is also used by the skin export to disk.
 * Every failure becomes a text naming the step and the URL, status or reason.
 */
#include "account/skins.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace account {

namespace {

// Reads four bytes from `at`, most significant first; the caller must keep at + 4 within the
// string. The cast to unsigned char stops bytes of 0x80 and above from sign-extending. Example:
// bytes 00 00 00 40 give 64.
std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

std::expected<std::string, std::string> skins_me_path(const shell::AppConfig& config) {
  // The configured path is returned as written; its form is not checked here.
  if (!config.backend.skins) return std::unexpected(std::string("backend.skins.mePath is not configured"));
  return config.backend.skins->me_path;
}

std::expected<void, std::string> check_skin_png(std::string_view bytes) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  // The 8 signature bytes are followed by a 4-byte chunk length and a 4-byte chunk type, which
  // puts width at offset 16 and height at offset 20. Requiring 24 bytes keeps both reads in range.
  // The chunk type itself is not checked.
  if (bytes.size() < 24 || !bytes.starts_with(kSignature))
    return std::unexpected(std::string("file is not a valid PNG"));
  const std::uint32_t width = big_endian_u32(bytes, 16);
  const std::uint32_t height = big_endian_u32(bytes, 20);
  // Only width 64 passes, with height 64 or 32; 32x64, for example, is refused. The message
  // reports the numbers as read.
  if (width == 64 && (height == 64 || height == 32)) return {};
  return std::unexpected(fmt::format("skin must be a 64x64 (or legacy 64x32) PNG, got {}x{}", width, height));
}

std::expected<SkinInfo, std::string> parse_skin_info(const ApiAnswer& answer) {
  return parse_answer_body<SkinInfo>(answer);
}

nlohmann::ordered_json skin_info_to_json(const SkinInfo& info) { return core::json::encode(info); }

nlohmann::ordered_json skin_with_image_to_json(const SkinWithImage& skin) {
  auto out = skin_info_to_json(skin.info);
  // The key is always present, as null when no image was fetched.
  out["imageBase64"] = skin.image_base64 ? nlohmann::ordered_json(*skin.image_base64) : nlohmann::ordered_json(nullptr);
  return out;
}

std::expected<SkinInfo, std::string> upload_skin(const core::HttpClient& client, const shell::AppConfig& config,
                                                 std::string_view token, std::string_view image_base64,
                                                 std::string_view variant, const ApiTimeouts& timeouts) {
  auto path = skins_me_path(config);
  if (!path) return std::unexpected(std::move(path.error()));
  // The match is exact and case sensitive. It runs before any decoding, so a bad variant fails
  // without touching the image.
  if (variant != "classic" && variant != "slim")
    return std::unexpected(fmt::format("unknown skin variant: {}", variant));
  auto bytes = core::base64::decode(image_base64);
  if (!bytes) return std::unexpected(fmt::format("invalid image data: {}", bytes.error()));
  if (bytes->size() > kMaxSkinBytes) {
    return std::unexpected(fmt::format("skin file too large ({} bytes, max {})", bytes->size(), kMaxSkinBytes));
  }
  if (auto png = check_skin_png(*bytes); !png) return std::unexpected(std::move(png.error()));

  // The configured path is used as written, even when it holds a query.
  auto url = fmt::format("{}?variant={}", api_url(config.backend.api_base_url, *path), variant);
  auto request = api_request(core::HttpMethod::Put, url, token);
  request.headers.add("Content-Type", "image/png");
  // The decoded bytes are moved into the body; they are not used after this.
  request.body = std::move(*bytes);
  request.timeout = timeouts.transfer;
  auto answer = send_for_answer(client, request, ReadBody::OnSuccess);
  if (!answer) return std::unexpected(fmt::format("failed to reach {}: {}", url, answer.error().text()));
  if (!answer->is_success()) {
    return std::unexpected(
        fmt::format("server rejected skin upload: {}", refused_status_text(answer->status, answer->url)));
  }
  auto info = parse_skin_info(*answer);
  if (!info) return std::unexpected(fmt::format("failed to parse skin upload response: {}", info.error()));
  return std::move(*info);
}

std::expected<SkinWithImage, std::string> get_skin(const core::HttpClient& client, const shell::AppConfig& config,
                                                   std::string_view token, const ApiTimeouts& timeouts) {
  auto path = skins_me_path(config);
  if (!path) return std::unexpected(std::move(path.error()));

  auto answer = get_accepted(client, api_url(config.backend.api_base_url, *path), token, timeouts.transfer,
                             "skin info");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto info = parse_skin_info(*answer);
  if (!info) return std::unexpected(fmt::format("failed to parse skin info: {}", info.error()));

  SkinWithImage skin{std::move(*info), std::nullopt};
  // A record without an image path is returned as is, with no image and no second request.
  if (!skin.info.image_path) return skin;

  // Joined to the base address, so only a path that starts with a single "/"
  // keeps the request (and its token) on the backend's host: "@other.host/x"
  // or ".other.host/x" would turn the base address into another host.
  const std::string& image_path = *skin.info.image_path;
  // Example: "/skins/a.png" passes; "skins/a.png" and "//other.host/a.png" are refused before any
  // request is built.
  if (!image_path.starts_with('/') || image_path.starts_with("//")) {
    return std::unexpected(fmt::format("refused skin image path {}: it must be a path on the backend's host",
                                       core::utf8::debug_quoted(image_path)));
  }
  auto image_url = api_url(config.backend.api_base_url, image_path);
  auto image_request = api_request(core::HttpMethod::Get, image_url, token);
  image_request.timeout = timeouts.transfer;
  auto image = send_for_answer(client, image_request, ReadBody::OnSuccess);
  if (!image) return std::unexpected(fmt::format("failed to reach {}: {}", image_url, image.error().text()));
  if (!image->is_success()) {
    return std::unexpected(
        fmt::format("server rejected skin image request: {}", refused_status_text(image->status, image->url)));
  }
  // A success status whose body could not be read still fails, with the client's read error.
  if (!image->body) return std::unexpected(fmt::format("failed to read skin image: {}", image->body.error().text()));
  skin.image_base64 = core::base64::encode(*image->body);
  return skin;
}

}  // namespace account
