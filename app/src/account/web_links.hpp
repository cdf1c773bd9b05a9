// Pages of the maker's website opened in the system browser. The front end
// never supplies an address: the back end asks the account API for a link and
// opens it only when it lies under the API's own https site, else a fixed
// fallback page on that site. A failed link request still opens the
// fallback; only an expired session and a browser that cannot be opened fail.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "account/api_client.hpp"
#include "platform/url_opener.hpp"

namespace account {

enum class LinkPurpose { Username, Market };

struct WebLink {
  std::string url;
};

// The base address with every trailing "/" removed (any path part kept).
std::string web_site(std::string_view base_url);

// True exactly when the site is an https address ("https://", byte for byte)
// and the address begins with the site followed by "/".
bool is_site_url(std::string_view site, std::string_view url);

// The page to open for a link request's outcome: the link when it lies under
// the site, else the fallback page. A 401 fails with "session expired". The
// username page takes a link only from a 2xx answer; the market page takes
// one from any answer whose body is a link.
std::expected<std::string, ApiError> page_to_open(LinkPurpose purpose, std::string_view site,
                                                  const std::expected<ApiAnswer, ApiError>& answer);

std::expected<void, ApiError> open_username_page(const core::HttpClient& client, const shell::AppConfig& config,
                                                 platform::UrlOpener& opener, std::string_view token,
                                                 const ApiTimeouts& timeouts = {});
std::expected<void, ApiError> open_market_page(const core::HttpClient& client, const shell::AppConfig& config,
                                               platform::UrlOpener& opener, std::string_view token,
                                               const ApiTimeouts& timeouts = {});

}  // namespace account

template <>
struct core::json::Record<account::WebLink> {
  static constexpr std::string_view name = "struct WebLink";
  static constexpr auto fields = std::make_tuple(core::json::required("url", &account::WebLink::url));
  static constexpr bool array_form = false;
};
