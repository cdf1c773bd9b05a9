/*
 * Picks a web page and opens it. open_page POSTs the purpose to the web-link endpoint,
 * page_to_open turns the outcome into an address, and the opener launches it. link_from reads the
 * link in a different way for each purpose. Only a 401 answer and an opener failure end without a
 * page being opened.
 */
#include "account/web_links.hpp"

namespace account {

namespace {

std::string fallback_page(LinkPurpose purpose, std::string_view site) {
  return std::string(site) + (purpose == LinkPurpose::Username ? "/my/username" : "/");
}

// Every purpose other than Username is sent as "market".
std::string_view purpose_name(LinkPurpose purpose) { return purpose == LinkPurpose::Username ? "username" : "market"; }

std::optional<WebLink> link_from(LinkPurpose purpose, const ApiAnswer& answer) {
  // read_api_response yields a link only for a successful answer. The market branch below decodes
  // the body whatever the status.
  if (purpose == LinkPurpose::Username) {
    auto link = read_api_response<WebLink>(answer);
    if (!link) return std::nullopt;
    return std::move(*link);
  }
  // An answer whose body could not be read gives no link, which leads to the fallback page.
  if (!answer.body) return std::nullopt;
  auto link = core::json::decode<WebLink>(*answer.body);
  if (!link) return std::nullopt;
  return std::move(*link);
}

std::expected<void, ApiError> open_page(const core::HttpClient& client, const shell::AppConfig& config,
                                        platform::UrlOpener& opener, std::string_view token, LinkPurpose purpose,
                                        const ApiTimeouts& timeouts) {
  // The site is worked out once and serves both as the prefix test for the link and as the base of
  // the fallback.
  const std::string site = web_site(config.backend.api_base_url);
  auto request =
      api_request(core::HttpMethod::Post, api_url(config.backend.api_base_url, "/v1/account/web-link"), token);
  set_json_body(request, {{"purpose", purpose_name(purpose)}});
  request.timeout = timeouts.call;
  // The whole outcome goes in, send failure included, so an unreachable API still opens the
  // fallback page.
  auto page = page_to_open(purpose, site, send_api_request(client, request));
  if (!page) return std::unexpected(std::move(page.error()));
  // The opener's text is wrapped as an "open_failed" ApiError.
  if (auto opened = opener.open_url(*page); !opened)
    return std::unexpected(api_error_new("open_failed", opened.error()));
  return {};
}

}  // namespace

// An empty path leaves only the base address, which becomes the site.
std::string web_site(std::string_view base_url) { return api_url(base_url, ""); }

bool is_site_url(std::string_view site, std::string_view url) {
  if (site.size() < 8 || !site.starts_with("https://")) return false;
  return url.size() > site.size() && url.starts_with(site) && url[site.size()] == '/';
}

std::expected<std::string, ApiError> page_to_open(LinkPurpose purpose, std::string_view site,
                                                  const std::expected<ApiAnswer, ApiError>& answer) {
  // The 401 test runs before any link is read, so a 401 answer is refused even when its body holds
  // a valid link.
  if (answer && answer->status == 401) {
    ApiError e = api_error_new("invalid_token", "session expired");
    e.status = 401;
    return std::unexpected(std::move(e));
  }
  // A send failure skips link reading and falls through to the fallback.
  if (answer) {
    if (auto link = link_from(purpose, *answer); link && is_site_url(site, link->url)) return std::move(link->url);
  }
  return fallback_page(purpose, site);
}

std::expected<void, ApiError> open_username_page(const core::HttpClient& client, const shell::AppConfig& config,
                                                 platform::UrlOpener& opener, std::string_view token,
                                                 const ApiTimeouts& timeouts) {
  return open_page(client, config, opener, token, LinkPurpose::Username, timeouts);
}

std::expected<void, ApiError> open_market_page(const core::HttpClient& client, const shell::AppConfig& config,
                                               platform::UrlOpener& opener, std::string_view token,
                                               const ApiTimeouts& timeouts) {
  return open_page(client, config, opener, token, LinkPurpose::Market, timeouts);
}

}  // namespace account
