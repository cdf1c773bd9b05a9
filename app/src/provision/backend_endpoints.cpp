/*
 * Builds backend addresses from a base URL and a path, and the bearer authorization value from an
 * access token.
 */
#include "provision/backend_endpoints.hpp"

namespace provision {

std::string backend_url(std::string_view api_base_url, std::string_view path) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  std::string url(api_base_url);
  url += path;
  return url;
}

std::string bearer_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  return value;
}

}  // namespace provision
