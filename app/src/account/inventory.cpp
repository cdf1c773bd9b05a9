/*
 * Reads and changes the player's cosmetic inventory through the account API. Each call adds
 * Accept-Language and the call time-out and sends one request. The answer then goes through
 * read_inventory_response, which passes a successful JSON body through as it is. It reads errors
 * more loosely than read_api_response: codes may sit under "error", and the message may be empty.
 */
#include "account/inventory.hpp"

#include "core/json_node.hpp"

namespace account {

namespace {

nlohmann::json body_value(const ApiAnswer& answer) {
  // An unread or failed body, or one that is not JSON, becomes null, so only the status decides
  // the error fields.
  if (!answer.body) return nullptr;
  auto node = core::json::parse(*answer.body);
  if (!node) return nullptr;
  return core::json::to_json(*node);
}

std::optional<std::string> text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<nlohmann::json, ApiError> call(const core::HttpClient& client, const ApiTimeouts& timeouts,
                                             core::HttpRequest request, std::string_view lang) {
  request.headers.add("Accept-Language", std::string(lang));
  request.timeout = timeouts.call;
  auto answer = send_api_request(client, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_inventory_response(*answer);
}

}  // namespace

std::expected<nlohmann::json, ApiError> read_inventory_response(const ApiAnswer& answer) {
  // Checked first, so an oversized body is reported as "bad_response" instead of being parsed as
  // null.
  if (!answer.body && answer.body.error().too_large) {
    return std::unexpected(detail::bad_response(answer.body.error().text()));
  }
  nlohmann::json value = body_value(answer);
  if (answer.is_success()) {
    // Any other JSON value, or an object without "items", counts as a malformed success.
    if (value.is_object() && value.contains("items")) return value;
    return std::unexpected(api_error_new("bad_response", "unexpected response"));
  }
  // When "error" is present but is not an object, the lookups below find nothing in it and fall
  // back to the top level.
  const nlohmann::json& part = value.is_object() && value.contains("error") ? value.at("error") : value;
  ApiError e;
  e.status = static_cast<std::uint16_t>(answer.status);
  // For example, a 403 with {"error":{"code":"banned"}} gives "banned"; a 401 with an HTML body
  // gives "invalid_token".
  e.code = text_member(part, "code")
               .or_else([&] { return text_member(value, "code"); })
               .value_or(answer.status == 401 ? "invalid_token" : "server_error");
  // Unlike error_from_answer, a missing message stays empty, and reason and availableAt are never
  // set.
  e.message = text_member(part, "message").or_else([&] { return text_member(value, "message"); }).value_or("");
  return std::unexpected(std::move(e));
}

std::expected<nlohmann::json, ApiError> get_entitlements(const core::HttpClient& client, const shell::AppConfig& config,
                                                         std::string_view token, std::string_view lang,
                                                         const ApiTimeouts& timeouts) {
  return call(
      client, timeouts,
      api_request(core::HttpMethod::Get, api_url(config.backend.api_base_url, "/v1/account/entitlements"), token),
      lang);
}

std::expected<nlohmann::json, ApiError> put_loadout(const core::HttpClient& client, const shell::AppConfig& config,
                                                    std::string_view token, std::string_view lang,
                                                    const Loadout& loadout, const ApiTimeouts& timeouts) {
  nlohmann::json slots = nlohmann::json::object();
  // A slot with no item is sent as null, which empties it on the backend.
  for (const auto& [slot, item] : loadout) slots[slot] = item ? nlohmann::json(*item) : nlohmann::json(nullptr);
  auto request = api_request(core::HttpMethod::Put, api_url(config.backend.api_base_url, "/v1/account/loadout"), token);
  // The body is {"loadout": {slot: id or null, ...}}.
  set_json_body(request, {{"loadout", slots}});
  return call(client, timeouts, std::move(request), lang);
}

}  // namespace account
