// The account part of the maker's backend, for the local world: in-game name
// and terms, web links, the account "me" record, skins and the cosmetic
// inventory. Accounts are found by their bearer token. Every endpoint can be
// switched to answer one of the failures the launcher has to handle.
//
// Endpoints (the two "me" paths are options):
//   GET  /v1/username/available?name=   {available, code?, message?, reason?}
//   POST /v1/account/username           {username} -> profile
//   POST /v1/account/legal/accept       {tos_version} -> profile
//   GET  /v1/account/username           profile
//   POST /v1/account/web-link           {purpose} -> {url}
//   GET  <accountMePath>                {accountId, isAdmin}
//   GET  <skinsMePath>                  skin record; PUT ?variant= with a PNG body
//   GET  <skin image path>              the PNG
//   GET  /v1/account/entitlements       {items, loadout}
//   PUT  /v1/account/loadout            {loadout: {slot: instance_id|null}} -> inventory
//   GET  /my/username, /market          small HTML pages (the web links' targets)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakeworld/world.hpp"

namespace fakeworld {

struct FakeItem {
  std::int64_t instance_id = 0;
  std::string name;
  std::string rarity = "common";
  std::string type;  // the slot it goes into
  std::optional<std::int64_t> serial;
};

struct FakeAccount {
  std::string token;
  std::string account_id;
  bool is_admin = false;
  std::optional<std::string> username;
  std::optional<std::string> can_change_at;
  std::optional<std::string> tos_version;
  std::optional<std::string> tos_accepted_at;
  // The skin: empty without one.
  std::string skin_png;
  std::string skin_variant = "classic";
  std::optional<std::string> skin_updated_at;
  std::vector<FakeItem> items;
  // Slot to instance id.
  std::vector<std::pair<std::string, std::int64_t>> loadout;
};

enum class AccountEndpoint {
  UsernameCheck,
  UsernameClaim,
  LegalAccept,
  Profile,
  WebLink,
  AccountMe,
  SkinGet,
  SkinPut,
  SkinImage,
  Entitlements,
  Loadout,
};

enum class AccountFailure {
  Unauthorized,  // 401, empty body
  ServerHtml,    // 500, an HTML page
  Cooldown,      // 403 {code "cooldown", message, available_at}
  Taken,         // 409 {code "taken", message}
  Reserved,      // 400 {code "invalid", message, reason "reserved"}
  RateLimited,   // 429 {code "rate_limited", message}
  NotOwned,      // 403 {error: {code "not_owned", message}}
  WrongSlot,     // 400 {error: {code "wrong_slot", message}}
  Malformed,     // 200, a JSON value that is no record of the endpoint
  CutBody,       // 200, the body announced longer than sent, then closed
  Drop,          // the connection closed before any answer
  ForeignLink,   // web link: a link on another host
  ForeignImage,  // skin record: an image path that leaves the backend's host
};

struct BackendAccountOptions {
  std::string account_me_path = "/v1/account/me";
  std::string skins_me_path = "/v1/skins/me";
  // Where web links point; the address the request was sent to when empty.
  std::string site;
  // Names nobody may claim ("invalid", reason "reserved").
  std::vector<std::string> reserved_names = {"admin", "moderator", "quarvelin"};
  // How long after a claim the name may not be changed again.
  std::chrono::seconds rename_cooldown{30 * 24 * 3600};
  // Any non-empty token the backend does not know becomes a new account
  // shaped like the demo one, so tokens from the local sign-in work as they
  // are. Off: unknown tokens are refused with 401.
  bool adopt_unknown_tokens = false;
};

class BackendAccount {
 public:
  explicit BackendAccount(BackendAccountOptions options = {});

  // Registers the endpoints as handlers of the world (before or after it starts).
  void install(World& world);

  void add_account(FakeAccount account);
  // A copy of the account with that token, as the backend holds it now.
  std::optional<FakeAccount> account(std::string_view token) const;

  // The endpoint answers with that failure until cleared.
  void fail(AccountEndpoint endpoint, AccountFailure failure);
  void clear_failures();

  // {"accounts": [...], "failures": {"username.check": "cooldown", ...}}:
  // accounts as {"token", "accountId", "isAdmin", "username", ...} (see the
  // source for every key); failures by endpoint and failure name.
  std::expected<void, std::string> configure(const nlohmann::json& config);

  // Keeps the accounts in `file` from now on, so a world started again on it
  // goes on where this one was left: the accounts the file holds replace
  // those added so far (a missing file is written at once with them), and
  // every later change is written to it, whole and atomically. Scripted
  // failures are not kept. Without this call the accounts live in memory only.
  std::expected<void, std::string> keep_state_in(const std::filesystem::path& file);

  // The account a demo world starts with: token "demo-token", no name yet,
  // a skin with an opaque body layer and a clear outer layer.
  static FakeAccount demo_account();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fakeworld
