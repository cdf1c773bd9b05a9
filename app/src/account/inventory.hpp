// The player's cosmetic inventory on the backend: what is owned and what is
// worn in which slot. The back end passes the backend's answer through; it
// only requires a successful answer to carry "items".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/api_client.hpp"

namespace account {

// Slot name to item instance id; none empties the slot. Kept in ascending
// byte order of the slot name, which is the order the body is sent in.
using Loadout = std::map<std::string, std::optional<std::int64_t>>;

// The inventory answer's own reader: looks for the error's code and message
// under "error" first, then at the top level; an unreadable or non-JSON body
// counts as null; success means an object with an "items" key.
std::expected<nlohmann::json, ApiError> read_inventory_response(const ApiAnswer& answer);

// `lang` goes out as the Accept-Language header unchanged.
std::expected<nlohmann::json, ApiError> get_entitlements(const core::HttpClient& client, const shell::AppConfig& config,
                                                         std::string_view token, std::string_view lang,
                                                         const ApiTimeouts& timeouts = {});
std::expected<nlohmann::json, ApiError> put_loadout(const core::HttpClient& client, const shell::AppConfig& config,
                                                    std::string_view token, std::string_view lang,
                                                    const Loadout& loadout, const ApiTimeouts& timeouts = {});

}  // namespace account
