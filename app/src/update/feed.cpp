/*
 * Builds the ordered endpoint list for the self-updater: the backend's beta feed first when it
 * names one, then the configured feed and its fallbacks. Every address is normalized by libcurl's
 * URL parser. A backend failure only logs and falls back to stable. An invalid configured address
 * fails the whole resolution. The chosen channel is recorded unless abandoned, logged and emitted.
 * An updater with these endpoints and the key then runs one check.
 */
#include "update/feed.hpp"

#include <curl/curl.h>

#include <chrono>

#include <fmt/format.h>

#include "account/api_client.hpp"
#include "core/logger.hpp"

namespace update {

namespace {


std::uint64_t unix_seconds(core::SystemTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before the epoch clamp to 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::string> feed_token(const UpdateContext& ctx, const shell::AppConfig& config) {
  // A live session's token wins; otherwise the stored token for the configured provider is used.
  if (ctx.session)
    if (auto tokens = ctx.session->current_session_tokens()) return tokens->access_token;
  if (ctx.stored_access_token) return ctx.stored_access_token(config.auth.active_provider);
  return std::nullopt;
}

// The beta feed when the backend names one; the reason otherwise, or
// nothing when the backend simply says stable.
std::expected<std::optional<std::string>, std::string> ask_backend(const UpdateContext& ctx,
                                                                   const shell::AppConfig& config,
                                                                   const std::atomic<bool>* abandoned) {
  auto token = feed_token(ctx, config);
  if (!token) return std::unexpected("no signed-in session");
  const std::string url = update_feed_url(config.backend.api_base_url);
  // Each request gets its own client, built from the feed HTTP settings.
  core::HttpClient client(ctx.feed_http);  // this request's own client
  auto request = account::api_request(core::HttpMethod::Get, url, *token);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.timings.feed_timeout);
  // A null pointer means the request cannot be abandoned.
  request.cancel = abandoned;
  // The body is read only for success statuses; refusals are reported by status and address.
  auto answer = account::send_for_answer(client, request, account::ReadBody::OnSuccess, kMaxAnswerBytes);
  if (!answer) return std::unexpected(fmt::format("failed to reach {}: {}", url, answer.error().text()));
  if (!answer->is_success())
    return std::unexpected(fmt::format("update-feed rejected: {}", account::refused_status_text(answer->status, answer->url)));
  auto feed = account::parse_answer_body<FeedAnswer>(*answer);
  if (!feed) return std::unexpected(fmt::format("update-feed body: {}", feed.error()));
  // Any channel other than "beta" counts as stable, and its url is ignored.
  if (feed->channel != "beta") return std::nullopt;
  auto beta = parse_absolute_url(feed->url);
  if (!beta) return std::unexpected(fmt::format("update-feed url {}: {}", feed->url, beta.error()));
  if (!beta->starts_with("https:")) return std::unexpected(fmt::format("update-feed url must be https: {}", feed->url));
  return std::optional<std::string>(*beta);
}

}  // namespace

std::expected<std::string, std::string> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected("out of memory");
  const std::string owned(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes curl cannot fetch still parse. With no base set,
  // relative text fails.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  char* out = nullptr;
  if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  std::string normal(out);
  // curl's buffer is freed after the normalized text is copied.
  curl_free(out);
  return normal;
}

std::expected<std::vector<std::string>, std::string> configured_feed_urls(const shell::AppConfig& config) {
  std::vector<std::string> urls;
  auto add = [&](const std::string& text) -> std::expected<void, std::string> {
    auto url = parse_absolute_url(text);
    if (!url) return std::unexpected(fmt::format("invalid update feed url {}: {}", text, url.error()));
    urls.push_back(std::move(*url));
    return {};
  };
  // The primary feed comes first, then the fallbacks in order; the first invalid one aborts the
  // whole list.
  if (auto r = add(config.update.feed_url); !r) return std::unexpected(r.error());
  for (const auto& fallback : config.update.fallback_feed_urls)
    if (auto r = add(fallback); !r) return std::unexpected(r.error());
  return urls;
}

std::string update_feed_url(std::string_view api_base_url) { return account::api_url(api_base_url, "/v1/launcher/update-feed"); }

std::unique_ptr<platform::SelfUpdaterBuilder> updater_with_key(const UpdateContext& ctx, const shell::AppConfig& config) {
  auto builder = ctx.new_updater();
  // An empty configured pubkey leaves the builder's own key as the factory set it.
  if (!config.update.pubkey.empty()) builder->set_pubkey(config.update.pubkey);
  return builder;
}

std::expected<Resolution, std::string> resolve_feed_and_check(const UpdateContext& ctx, const shell::AppConfig& config,
                                                              const std::atomic<bool>* abandoned) {
  auto stable = configured_feed_urls(config);
  if (!stable) return std::unexpected(stable.error());

  std::vector<std::string> endpoints;
  std::string channel = "stable";
  auto beta = ask_backend(ctx, config, abandoned);
  if (!beta) {
    core::log_info(kUpdaterLog, "update-feed unavailable ({}); using stable", beta.error());
  } else if (*beta) {
    endpoints.push_back(**beta);
    channel = "beta";
  }
  endpoints.insert(endpoints.end(), stable->begin(), stable->end());

  // The status records the first endpoint and the resolution time in Unix seconds.
  ChannelStatus status{channel, endpoints.empty() ? "" : endpoints.front(), unix_seconds(ctx.clock->now_system())};
  // An abandoned resolution records nothing and stops before building or checking.
  if (!record_channel_resolution(status, abandoned)) return std::unexpected("the resolution was abandoned");
  core::log_info(kUpdaterLog, "update channel={} endpoint={}", status.channel, status.feed_url);
  emit_update_channel(status);

  auto builder = updater_with_key(ctx, config);
  if (auto set = builder->set_endpoints(endpoints); !set)
    return std::unexpected(fmt::format("failed to set update endpoint: {}", set.error()));
  auto updater = builder->build();
  if (!updater) return std::unexpected(fmt::format("failed to build updater: {}", updater.error()));
  // One check over all endpoints; the found value is the optional update the callers test.
  auto found = (*updater)->check();
  if (!found) return std::unexpected(fmt::format("update check failed: {}", found.error()));
  return Resolution{std::move(*updater), std::move(*found)};
}

}  // namespace update
