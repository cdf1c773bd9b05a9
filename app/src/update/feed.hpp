// Where an update check looks: the configured stable feeds, preceded by a
// beta feed when the backend puts the signed-in player on the beta channel.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "platform/self_updater.hpp"
#include "shell/config.hpp"
#include "update/update_context.hpp"

namespace update {

// An absolute URL in its normal text form, or the parser's error text.
std::expected<std::string, std::string> parse_absolute_url(std::string_view text);

// update.feedUrl, then every fallback, each parsed; the first that does
// not parse fails the whole list (an empty feedUrl included).
std::expected<std::vector<std::string>, std::string> configured_feed_urls(const shell::AppConfig& config);

// The backend's answer at /v1/launcher/update-feed.
struct FeedAnswer {
  std::string url;
  std::string channel;
};

std::string update_feed_url(std::string_view api_base_url);

// What a resolution found, with the updater that found it (downloads go
// through the same feeds and key).
struct Resolution {
  std::unique_ptr<platform::SelfUpdater> updater;
  std::optional<UpdateRecord> update;
};

// Asks the backend for the channel, records and announces the channel
// status, and runs the self-updater's check on the resulting feed list. A
// backend that cannot say falls back to the stable feeds; only an invalid
// configured feed and the self-updater's own failures are errors. A
// resolution abandoned through the flag stops its backend request and
// records and announces nothing.
std::expected<Resolution, std::string> resolve_feed_and_check(const UpdateContext& ctx, const shell::AppConfig& config,
                                                              const std::atomic<bool>* abandoned = nullptr);

// A builder from the built-in settings with the configured key, if any.
std::unique_ptr<platform::SelfUpdaterBuilder> updater_with_key(const UpdateContext& ctx,
                                                               const shell::AppConfig& config);

}  // namespace update

namespace core::json {

template <>
struct Record<update::FeedAnswer> {
  using T = update::FeedAnswer;
  static constexpr std::string_view name = "struct FeedAnswer";
  static constexpr auto fields = std::make_tuple(required("url", &T::url), required("channel", &T::channel));
};

}  // namespace core::json
