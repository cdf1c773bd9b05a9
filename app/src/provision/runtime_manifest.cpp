/*
 * Builds the manifest address from the configuration, sends the authorised request with a size cap
 * and a deadline, and turns the answer into a RuntimeManifest or an error text. The streaming send
 * records the status from the head and stops reading on an error status, so the checks after it
 * look at the status before the transport result. A 426 answer and a minimum launcher version
 * above the running one both go through emit_update_required, which sends the event and builds the
 * shared error text.
 */
#include "provision/runtime_manifest.hpp"

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/utf8.hpp"
#include "platform/events.hpp"
#include "provision/backend_endpoints.hpp"

namespace provision {

std::expected<std::string, std::string> runtime_manifest_url(const shell::AppConfig& config) {
  // Without a runtime section in the backend configuration there is no path to join, so this fails
  // before any request is made.
  if (!config.backend.runtime) return std::unexpected("backend.runtime.manifestPath is not configured");
  return backend_url(config.backend.api_base_url, config.backend.runtime->manifest_path);
}

std::expected<RuntimeManifest, std::string> parse_runtime_manifest(std::string_view text) {
  return core::json::decode<RuntimeManifest>(text);
}

std::string emit_update_required(std::string_view reason) {
  // The error below is what the caller shows; a lost event changes nothing.
  (void)platform::emit_event(std::string(kUpdateRequiredEvent), nlohmann::ordered_json(std::string(reason)));
  return fmt::format("update required: {}", reason);
}

namespace {

std::string status_text(int status, const std::string& url) {
  return core::make_http_error(core::HttpErrorKind::Status, url, status).text();
}

}  // namespace

std::expected<RuntimeManifest, std::string> fetch_runtime_manifest(const core::HttpClient& client,
                                                                   const std::string& url, std::string_view token,
                                                                   std::string_view launcher_version) {
  // The four-argument form uses kManifestDeadline, 30 seconds, as the bound on the whole exchange.
  return fetch_runtime_manifest(client, url, token, launcher_version, kManifestDeadline);
}

std::expected<RuntimeManifest, std::string> fetch_runtime_manifest(const core::HttpClient& client,
                                                                   const std::string& url, std::string_view token,
                                                                   std::string_view launcher_version,
                                                                   std::chrono::milliseconds deadline) {
  core::HttpRequest request;
  request.url = url;
  request.headers.add("Authorization", bearer_value(token));
  request.timeout = deadline;
  request.max_body_bytes = kMaxManifestBytes;

  std::optional<int> status;
  std::string body;
  auto sent = client.send_streaming(
      request,
      [&](const core::HttpHead& head) {
        status = head.status;
        // An error answer's body is not needed.
        return head.status < 400;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });

  // No status means no head arrived, so the transport error is all there is to report.
  if (!status) return std::unexpected(fmt::format("failed to reach {}: {}", url, core::exchange_error_text(sent.error())));
  // 426 is tested before the general rule below so that it becomes an update notice rather than a
  // plain rejection.
  if (*status == 426) return std::unexpected(emit_update_required("server answered 426"));
  if (*status >= 400) {
    return std::unexpected(
        fmt::format("server rejected runtime manifest request: {}", status_text(*status, url)));
  }
  // A status below 400 can still end in a failed body read; a body over kMaxManifestBytes gets its
  // own message.
  if (!sent && sent.error().too_large) {
    return std::unexpected(
        fmt::format("failed to parse runtime manifest: body is larger than {} bytes", kMaxManifestBytes));
  }
  if (!sent) {
    return std::unexpected(fmt::format("failed to parse runtime manifest: {}", core::exchange_error_text(sent.error())));
  }

  auto manifest = parse_runtime_manifest(body);
  if (!manifest) return std::unexpected(fmt::format("failed to parse runtime manifest: {}", manifest.error()));

  // Only a non-blank minimum is compared, so an empty or whitespace-only minLauncherVersion lets
  // every launcher through.
  if (const auto& minimum = manifest->min_launcher_version;
      minimum && !core::utf8::trim(*minimum).empty() && version_lower_than(launcher_version, *minimum)) {
    return std::unexpected(emit_update_required(fmt::format("minimum launcher version is {}", *minimum)));
  }
  return manifest;
}

}  // namespace provision
