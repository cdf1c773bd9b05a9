/*
 * Serves the local world's account API from an in-memory list of accounts, with scripted failures
 * per endpoint, optionally mirrored to a JSON state file. All mutable data lives in one State,
 * behind one mutex, shared by the BackendAccount and every handler install() registers. Each
 * guarded handler checks for a scripted failure, takes the lock, resolves the bearer token to an
 * account, runs the endpoint body and saves. Any change a request makes is therefore written
 * before the lock is released. configure() and keep_state_in() load accounts, and save() writes
 * only when the serialized text differs from the last write.
 */
#include "fakeworld/backend_account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include "core/files.hpp"
#include "fakeworld/account_record.hpp"

namespace fakeworld {

using nlohmann::json;

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// Names accepted as keys of the configuration's "failures" object.
const std::array<std::pair<std::string_view, AccountEndpoint>, 11> kEndpointNames = {{
    {"username.check", AccountEndpoint::UsernameCheck},
    {"username.claim", AccountEndpoint::UsernameClaim},
    {"legal.accept", AccountEndpoint::LegalAccept},
    {"profile", AccountEndpoint::Profile},
    {"web-link", AccountEndpoint::WebLink},
    {"account.me", AccountEndpoint::AccountMe},
    {"skin.get", AccountEndpoint::SkinGet},
    {"skin.put", AccountEndpoint::SkinPut},
    {"skin.image", AccountEndpoint::SkinImage},
    {"entitlements", AccountEndpoint::Entitlements},
    {"loadout", AccountEndpoint::Loadout},
}};

// Names accepted as values in that object.
const std::array<std::pair<std::string_view, AccountFailure>, 13> kFailureNames = {{
    {"unauthorized", AccountFailure::Unauthorized},
    {"server-html", AccountFailure::ServerHtml},
    {"cooldown", AccountFailure::Cooldown},
    {"taken", AccountFailure::Taken},
    {"reserved", AccountFailure::Reserved},
    {"rate-limited", AccountFailure::RateLimited},
    {"not-owned", AccountFailure::NotOwned},
    {"wrong-slot", AccountFailure::WrongSlot},
    {"malformed", AccountFailure::Malformed},
    {"cut-body", AccountFailure::CutBody},
    {"drop", AccountFailure::Drop},
    {"foreign-link", AccountFailure::ForeignLink},
    {"foreign-image", AccountFailure::ForeignImage},
}};

// Linear scan. An unknown name yields no value, which configure reports as an error.
template <class E, std::size_t N>
std::optional<E> by_name(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view name) {
  for (const auto& [n, e] : table) {
    if (n == name) return e;
  }
  return std::nullopt;
}

// Formats in UTC to whole seconds, dropping any fraction, in the form YYYY-MM-DDTHH:MM:SSZ.
std::string iso_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Reads six integers and ignores whatever follows the seconds, so a trailing Z or fraction is
// accepted and dropped. Fewer than six numbers gives no value.
std::optional<std::chrono::system_clock::time_point> parse_iso_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(std::string(text).c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // Days past the month's end roll over, as timegm() would.
  const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{1}};
  // The day is added to the first of the month, so day 32 of January lands on the first of
  // February.
  return system_clock::time_point{date + days{day - 1} + hours{hour} + minutes{minute} + seconds{second}};
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Checks the PNG signature and the IHDR width and height, which PNG stores as big-endian integers
// at bytes 16 and 20. Only a width of 64 with a height of 64 or 32 passes.
bool is_skin_png(std::string_view png) {
  if (png.size() < 24 || !png.starts_with(kPngSignature)) return false;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return u32(16) == 64 && (u32(20) == 64 || u32(20) == 32);
}

json json_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Only the start of the header counts, case-insensitively: "MN-mn" and "mn" select the Mongolian
// texts, while "en, mn" does not.
bool mongolian(const httplib::Request& req) { return lower(req.get_header_value("Accept-Language")).starts_with("mn"); }

std::string html_page(std::string_view title) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title></head>"
      "<body><h1>{0}</h1><p>Local world page.</p></body></html>",
      title);
}

// Each thread seeds its own generator once, so concurrent handlers never share one. The ticket is
// 16 zero-padded lowercase hex digits.
std::string random_ticket() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// A state file is the world's own, but still read with a bound.
constexpr std::uintmax_t kStateFileMax = 64 * 1024 * 1024;

}  // namespace

// Everything the account API changes, shared by BackendAccount and each installed handler.
// accounts, failures, state_file and saved are read and written under mutex.
struct BackendAccount::State {
  BackendAccountOptions options;
  mutable std::mutex mutex;
  std::vector<FakeAccount> accounts;
  std::map<AccountEndpoint, AccountFailure> failures;
  // Where the accounts are kept between runs (none: memory only), and the
  // text last written there.
  std::filesystem::path state_file;
  // Exact text of the last successful write, used to skip rewriting an unchanged file. Empty means
  // nothing has been written to the current file yet.
  std::string saved;

  // Call with the lock held. Writes the accounts when they changed since
  // the last write; after a failed write the next call tries again.
  std::expected<void, std::string> save() {
    if (state_file.empty()) return {};
    json list = json::array();
    for (const auto& a : accounts) list.push_back(account_to_json(a));
    // The same accounts always dump to the same text, so comparing whole texts is enough to detect
    // a change.
    std::string text = json{{"accounts", std::move(list)}}.dump(2) + "\n";
    if (text == saved) return {};
    if (auto written = core::write_file_atomic(state_file, text); !written) {
      return std::unexpected(fmt::format("could not keep the accounts in {}: {}", state_file.string(), written.error()));
    }
    // saved changes only after a successful write, which is what makes the next call retry after a
    // failure.
    saved = std::move(text);
    return {};
  }

  // After a change made for a request: the world goes on from memory when
  // the file cannot be written, and says so.
  void save_or_tell() {
    // Errors are printed, not returned, so a request that changed an account still gets its normal
    // reply.
    if (auto saved_now = save(); !saved_now) fmt::print(stderr, "fakeworld: {}\n", saved_now.error());
  }

  std::optional<AccountFailure> failure_for(AccountEndpoint endpoint) const {
    // Takes the lock itself, so it must be called without the lock held; std::mutex is not
    // recursive.
    std::lock_guard lock(mutex);
    auto it = failures.find(endpoint);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  // Call with the lock held.
  FakeAccount* find_by_token(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    // The scheme must be exactly "Bearer " with that case. "bearer x" or a bare token counts as no
    // token.
    if (!header.starts_with("Bearer ")) return nullptr;
    std::string token = header.substr(7);
    if (token.empty()) return nullptr;
    for (auto& a : accounts) {
      if (a.token == token) return &a;
    }
    if (!options.adopt_unknown_tokens) return nullptr;
    // An unknown token is adopted as a copy of the demo account with that token and a numbered id.
    // With two accounts present, the new one is acc-0003.
    FakeAccount adopted = BackendAccount::demo_account();
    adopted.token = token;
    adopted.account_id = fmt::format("acc-{:04}", accounts.size() + 1);
    accounts.push_back(std::move(adopted));
    // The pointer points into accounts. It is usable only while the lock is held and nothing else
    // is pushed.
    return &accounts.back();
  }

  // Web links point at the address the launcher used, unless told otherwise.
  std::string site(const httplib::Request& req) const {
    return options.site.empty() ? "http://" + req.get_header_value("Host") : options.site;
  }

  // The path names the account id, and the image handler serves only the path matching the
  // caller's own account.
  std::string image_path(const FakeAccount& a) const { return fmt::format("/v1/skins/image/{}.png", a.account_id); }

  // Answers a scripted failure; false when the endpoint's handler has to
  // build the answer itself (the foreign link and image).
  bool answer_failure(AccountFailure failure, const httplib::Request& req, httplib::Response& res) const {
    // Username failures answer {code, message}, while item failures nest these under "error".
    // These are the same shapes the handlers below produce for real refusals.
    switch (failure) {
      case AccountFailure::Unauthorized:
        // Unauthorized carries no body at all, unlike the 401 for an unknown token.
        res.status = 401;
        return true;
      case AccountFailure::ServerHtml:
        res.status = 500;
        res.set_content(html_page("500 Internal Server Error"), "text/html");
        return true;
      case AccountFailure::Cooldown:
        reply(res, 403,
              {{"code", "cooldown"},
               {"message", "You changed your name recently."},
               {"available_at", iso_time(std::chrono::system_clock::now() + std::chrono::hours(24 * 7))}});
        return true;
      case AccountFailure::Taken:
        reply(res, 409, {{"code", "taken"}, {"message", "That name is already taken."}});
        return true;
      case AccountFailure::Reserved:
        reply(res, 400, {{"code", "invalid"}, {"message", "That name is reserved."}, {"reason", "reserved"}});
        return true;
      case AccountFailure::RateLimited:
        reply(res, 429, {{"code", "rate_limited"}, {"message", "Too many requests."}});
        return true;
      case AccountFailure::NotOwned:
        reply(res, 403, {{"error", {{"code", "not_owned"}, {"message", "You do not own this item."}}}});
        return true;
      case AccountFailure::WrongSlot:
        reply(res, 400, {{"error", {{"code", "wrong_slot"}, {"message", "This item does not fit that slot."}}}});
        return true;
      case AccountFailure::Malformed:
        // Malformed answers 200 with a bare JSON string where an object is expected.
        reply(res, 200, json("not the record you asked for"));
        return true;
      case AccountFailure::CutBody: {
        res.status = 200;
        auto body = std::make_shared<const std::string>(R"({"items": [], "url": "https://cut.example/", "acc)");
        // Declares 64 bytes more than it provides. The provider writes the partial JSON once and
        // then returns false, so the response ends before its stated length.
        res.set_content_provider(body->size() + 64, "application/json",
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= body->size()) return false;
                                   return sink.write(body->data() + offset, body->size() - offset);
                                 });
        return true;
      }
      case AccountFailure::Drop:
        // The connection is handed to drop_connection; nothing is written to res in this case.
        drop_connection(req);
        return true;
      case AccountFailure::ForeignLink:
      case AccountFailure::ForeignImage:
        // These two only alter one field of a normal answer, so the endpoint body runs and checks
        // the failure itself.
        return false;
    }
    return false;
  }

  json profile(const FakeAccount& a) const {
    return {{"username", json_or_null(a.username)},
            {"can_change_at", json_or_null(a.can_change_at)},
            {"tos_version", json_or_null(a.tos_version)},
            {"tos_accepted_at", json_or_null(a.tos_accepted_at)}};
  }

  json skin_record(const FakeAccount& a, bool foreign_image) const {
    json image = a.skin_png.empty() ? json(nullptr) : json(image_path(a));
    // ForeignImage swaps in an image path that does not start with /, whatever the account's skin
    // state.
    if (foreign_image) image = "@elsewhere.example/skin.png";
    return {{"accountId", a.account_id}, {"hasSkin", !a.skin_png.empty()},
            {"variant", a.skin_variant}, {"updatedAt", json_or_null(a.skin_updated_at)},
            {"imagePath", image},        {"minecraftUsername", json_or_null(a.username)}};
  }

  json inventory(const FakeAccount& a) const {
    json items = json::array();
    for (const auto& item : a.items) {
      // An item counts as equipped when any slot holds its instance id.
      bool worn = std::ranges::any_of(a.loadout, [&](const auto& s) { return s.second == item.instance_id; });
      json entry = {{"instance_id", item.instance_id},
                    {"equipped", worn},
                    {"item", {{"name", item.name}, {"rarity", item.rarity}, {"type", item.type}}}};
      if (item.serial) entry["serial"] = *item.serial;
      items.push_back(std::move(entry));
    }
    json loadout = json::array();
    for (const auto& [slot, id] : a.loadout) loadout.push_back({{"slot", slot}, {"instance_id", id}});
    return {{"items", items}, {"loadout", loadout}};
  }

  // Why the account may not take the name, as {code, message, reason?}.
  std::optional<json> name_refusal(const FakeAccount& who, const std::string& name, bool mn) const {
    // Checks run in order and the first refusal wins: format, reserved, taken, cooldown. For
    // example, "ab" is refused for format even if it is also reserved.
    bool well_formed = name.size() >= 3 && name.size() <= 16 &&
                       std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    if (!well_formed) {
      return json{{"code", "invalid"},
                  {"message", mn ? "3-16 үсэг, тоо эсвэл доогуур зураас ашиглана уу."
                                 : "Use 3 to 16 letters, digits or underscores."},
                  {"reason", "format"}};
    }
    // Reserved and taken names are compared after ASCII lowercasing, so "Admin" matches a reserved
    // "admin".
    if (std::ranges::any_of(options.reserved_names, [&](const std::string& r) { return lower(r) == lower(name); })) {
      return json{{"code", "invalid"},
                  {"message", mn ? "Энэ нэр нөөцлөгдсөн." : "That name is reserved."},
                  {"reason", "reserved"}};
    }
    for (const auto& a : accounts) {
      // The caller's own current name is skipped, so claiming one's own name in another case
      // passes this check.
      if (&a != &who && a.username && lower(*a.username) == lower(name)) {
        return json{{"code", "taken"}, {"message", mn ? "Энэ нэрийг өөр хүн авсан." : "That name is already taken."}};
      }
    }
    if (who.can_change_at) {
      // An unparsable can_change_at imposes no cooldown. A refusal quotes the stored text
      // unchanged.
      auto until = parse_iso_time(*who.can_change_at);
      if (until && *until > std::chrono::system_clock::now()) {
        return json{{"code", "cooldown"},
                    {"message", mn ? "Нэрээ саяхан сольсон байна." : "You changed your name recently."},
                    {"available_at", *who.can_change_at}};
      }
    }
    return std::nullopt;
  }
};

BackendAccount::BackendAccount(BackendAccountOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

// Builds a fresh copy on each call. find_by_token also uses it as the template for adopted tokens.
FakeAccount BackendAccount::demo_account() {
  FakeAccount a;
  a.token = "demo-token";
  a.account_id = "acc-demo-0001";
  a.is_admin = true;
  a.skin_png = demo_skin_png();
  a.skin_updated_at = "2026-01-01T12:00:00Z";
  a.items = {
      {101, "Red Cape", "rare", "back", 17},
      {102, "Miner Helmet", "common", "head", std::nullopt},
      {103, "Steppe Boots", "uncommon", "feet", std::nullopt},
      {104, "Golden Eagle", "legendary", "pet", 3},
  };
  a.loadout = {{"back", 101}};
  return a;
}

void BackendAccount::add_account(FakeAccount account) {
  std::lock_guard lock(state_->mutex);
  state_->accounts.push_back(std::move(account));
  // Saving happens under the same lock, so the file includes the account just added unless the
  // write fails.
  state_->save_or_tell();
}

// Returns a copy, a snapshot that later requests do not change. The first account with the token
// wins.
std::optional<FakeAccount> BackendAccount::account(std::string_view token) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& a : state_->accounts) {
    if (a.token == token) return a;
  }
  return std::nullopt;
}

// One failure per endpoint: a later call replaces the earlier one, until clear_failures.
void BackendAccount::fail(AccountEndpoint endpoint, AccountFailure failure) {
  std::lock_guard lock(state_->mutex);
  state_->failures[endpoint] = failure;
}

void BackendAccount::clear_failures() {
  std::lock_guard lock(state_->mutex);
  state_->failures.clear();
}

// Parses the whole object into local lists first and touches the shared state only once every key
// has parsed. A bad entry therefore leaves accounts and failures unchanged.
std::expected<void, std::string> BackendAccount::configure(const json& config) {
  using Fail = std::unexpected<std::string>;
  if (!config.is_object()) return Fail("the account configuration must be an object");
  std::vector<FakeAccount> accounts;
  std::map<AccountEndpoint, AccountFailure> failures;
  try {
    for (const auto& [key, value] : config.items()) {
      if (key == "accounts") {
        for (const auto& a : value) {
          FakeAccount acc = account_from_json(a);
          accounts.push_back(std::move(acc));
        }
      } else if (key == "failures") {
        for (const auto& [endpoint, failure] : value.items()) {
          auto e = by_name(kEndpointNames, endpoint);
          if (!e) return Fail(fmt::format("unknown account endpoint \"{}\"", endpoint));
          // A non-string failure value throws a type error, which the catch below reports.
          auto f = by_name(kFailureNames, failure.get<std::string>());
          if (!f) return Fail(fmt::format("unknown account failure \"{}\"", failure.get<std::string>()));
          failures[*e] = *f;
        }
      } else {
        return Fail(fmt::format("unknown key \"{}\" in the account configuration", key));
      }
    }
  } catch (const json::exception& e) {
    return Fail(fmt::format("account configuration: {}", e.what()));
  }
  std::lock_guard lock(state_->mutex);
  // Accounts are appended to those already held. A token already present keeps resolving to the
  // earlier account, because lookups take the first match.
  for (auto& a : accounts) state_->accounts.push_back(std::move(a));
  // Failures merge, replacing earlier ones for the same endpoint.
  for (const auto& [e, f] : failures) state_->failures[e] = f;
  // The save result is returned; when the write fails, the new accounts and failures still stay in
  // memory.
  return state_->save();
}

// With an existing file, its accounts replace those in memory. Without one, the current accounts
// are written to start it. A stat error other than a missing file, an oversize file or unreadable
// JSON fails before any state changes.
std::expected<void, std::string> BackendAccount::keep_state_in(const std::filesystem::path& file) {
  using Fail = std::unexpected<std::string>;
  std::vector<FakeAccount> kept;
  bool found = false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec) {
    if (size > kStateFileMax) return Fail(fmt::format("{} is larger than an account state can be", file.string()));
    auto text = core::read_file(file);
    if (!text) return Fail(fmt::format("cannot read {}: {}", file.string(), text.error().message));
    // Parsed without exceptions. A discarded or non-object value is turned into a json exception,
    // so every bad shape ends in the same message.
    json state = json::parse(*text, nullptr, false);
    try {
      if (state.is_discarded() || !state.is_object()) throw json::other_error::create(501, "not a JSON object", &state);
      for (const auto& a : state.at("accounts")) kept.push_back(account_from_json(a));
    } catch (const json::exception& e) {
      return Fail(fmt::format("{} holds no account state the world can read ({}); remove it to start afresh",
                              file.string(), e.what()));
    }
    found = true;
  } else if (ec != std::errc::no_such_file_or_directory) {
    return Fail(fmt::format("cannot read {}: {}", file.string(), ec.message()));
  }
  std::lock_guard lock(state_->mutex);
  if (found) state_->accounts = std::move(kept);
  state_->state_file = file;
  // Clearing saved forces the first save to write, even if the file already holds the same text.
  state_->saved.clear();
  auto saved = state_->save();
  // When that first write fails, the file is forgotten and the world runs from memory. Accounts
  // already read from the file stay loaded.
  if (!saved) state_->state_file.clear();
  return saved;
}

void BackendAccount::install(World& world) {
  // Each handler captures its own copy of this pointer, so State lives as long as any installed
  // handler does.
  auto state = state_;

  // Runs `body` for the account of the request's token, after any scripted
  // failure of the endpoint. `body` gets the account with the lock held.
  auto guarded = [state](AccountEndpoint endpoint, auto body) {
    return [state, endpoint, body](const httplib::Request& req, httplib::Response& res) {
      // The failure lookup comes before the lock because failure_for locks the same non-recursive
      // mutex.
      std::optional<AccountFailure> failure = state->failure_for(endpoint);
      // ForeignLink and ForeignImage fall through to the normal path, with the failure passed on
      // to the body.
      if (failure && state->answer_failure(*failure, req, res)) return;
      std::lock_guard lock(state->mutex);
      FakeAccount* who = state->find_by_token(req);
      if (!who) {
        reply(res, 401, {{"message", "missing or unknown access token"}});
        return;
      }
      body(*who, req, res, failure);
      // Runs after every body that got this far, even one that answered an error. save() skips the
      // write when nothing changed; an adopted token's new account is written here.
      state->save_or_tell();
    };
  };
  // Invalid JSON becomes null, so the bodies' is_object checks reject it with a 400.
  auto json_body = [](const httplib::Request& req) {
    json value = json::parse(req.body, nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
  };

  // Always answers 200. Availability and any refusal's code, message and reason travel in the
  // body.
  world.handle("GET", "/v1/username/available",
               guarded(AccountEndpoint::UsernameCheck,
                       [state](FakeAccount& who, const httplib::Request& req, httplib::Response& res, auto) {
                         std::string name = req.get_param_value("name");
                         auto refusal = state->name_refusal(who, name, mongolian(req));
                         json answer = {{"available", !refusal}};
                         if (refusal) {
                           answer["code"] = (*refusal)["code"];
                           answer["message"] = (*refusal)["message"];
                           if (refusal->contains("reason")) answer["reason"] = (*refusal)["reason"];
                         }
                         reply(res, 200, answer);
                       }));

  world.handle("POST", "/v1/account/username",
               guarded(AccountEndpoint::UsernameClaim, [state, json_body](FakeAccount& who, const httplib::Request& req,
                                                                          httplib::Response& res, auto) {
                 json body = json_body(req);
                 if (!body.is_object() || !body.contains("username") || !body["username"].is_string()) {
                   reply(res, 400, {{"code", "invalid"}, {"message", "username is required"}});
                   return;
                 }
                 std::string name = body["username"].get<std::string>();
                 if (auto refusal = state->name_refusal(who, name, mongolian(req))) {
                   std::string code = (*refusal)["code"];
                   // Maps refusal codes to statuses: taken is 409, cooldown 403, format or
                   // reserved 400.
                   reply(res, code == "taken" ? 409 : code == "cooldown" ? 403 : 400, *refusal);
                   return;
                 }
                 who.username = name;
                 // A successful claim starts a new cooldown of rename_cooldown from now, which
                 // name_refusal then enforces.
                 who.can_change_at = iso_time(std::chrono::system_clock::now() + state->options.rename_cooldown);
                 reply(res, 200, state->profile(who));
               }));

  world.handle("POST", "/v1/account/legal/accept",
               guarded(AccountEndpoint::LegalAccept,
                       [state, json_body](FakeAccount& who, const httplib::Request& req, httplib::Response& res, auto) {
                         json body = json_body(req);
                         if (!body.is_object() || !body.contains("tos_version") || !body["tos_version"].is_string()) {
                           reply(res, 400, {{"code", "invalid"}, {"message", "tos_version is required"}});
                           return;
                         }
                         who.tos_version = body["tos_version"].get<std::string>();
                         who.tos_accepted_at = iso_time(std::chrono::system_clock::now());
                         reply(res, 200, state->profile(who));
                       }));

  world.handle(
      "GET", "/v1/account/username",
      guarded(AccountEndpoint::Profile, [state](FakeAccount& who, const httplib::Request&, httplib::Response& res,
                                                auto) { reply(res, 200, state->profile(who)); }));

  world.handle("POST", "/v1/account/web-link",
               guarded(AccountEndpoint::WebLink, [state, json_body](FakeAccount&, const httplib::Request& req,
                                                                    httplib::Response& res,
                                                                    std::optional<AccountFailure> failure) {
                 json body = json_body(req);
                 // Only "username" and "market" are accepted. They lead to the /my/username and
                 // /market pages registered at the end.
                 std::string purpose = body.is_object() ? body.value("purpose", "") : "";
                 if (purpose != "username" && purpose != "market") {
                   reply(res, 400, {{"code", "invalid"}, {"message", "unknown purpose"}});
                   return;
                 }
                 std::string url = fmt::format("{}/{}?ticket={}", state->site(req),
                                               purpose == "username" ? "my/username" : "market", random_ticket());
                 if (failure == AccountFailure::ForeignLink) url = "https://elsewhere.example/phish";
                 reply(res, 200, {{"url", url}});
               }));

  // The paths for this endpoint and the two skin endpoints come from the options rather than being
  // fixed here.
  world.handle(
      "GET", state->options.account_me_path,
      guarded(AccountEndpoint::AccountMe, [](FakeAccount& who, const httplib::Request&, httplib::Response& res, auto) {
        reply(res, 200,
              {{"accountId", who.account_id}, {"isAdmin", who.is_admin}, {"username", json_or_null(who.username)}});
      }));

  world.handle(
      "GET", state->options.skins_me_path,
      guarded(AccountEndpoint::SkinGet, [state](FakeAccount& who, const httplib::Request&, httplib::Response& res,
                                                std::optional<AccountFailure> failure) {
        reply(res, 200, state->skin_record(who, failure == AccountFailure::ForeignImage));
      }));

  world.handle("PUT", state->options.skins_me_path,
               guarded(AccountEndpoint::SkinPut,
                       [state](FakeAccount& who, const httplib::Request& req, httplib::Response& res, auto) {
                         // The variant is a query parameter, checked before the content type and
                         // the image itself.
                         std::string variant = req.get_param_value("variant");
                         if (variant != "classic" && variant != "slim") {
                           reply(res, 400, {{"code", "invalid"}, {"message", "variant must be classic or slim"}});
                           return;
                         }
                         if (req.get_header_value("Content-Type") != "image/png") {
                           reply(res, 415, {{"code", "invalid"}, {"message", "expected image/png"}});
                           return;
                         }
                         // A body over 64 KiB, or one that is not a 64 × 64 or 64 × 32 PNG, is
                         // refused before any account field changes.
                         if (req.body.size() > 65'536 || !is_skin_png(req.body)) {
                           reply(res, 400, {{"code", "invalid"}, {"message", "not a 64x64 or 64x32 PNG"}});
                           return;
                         }
                         who.skin_png = req.body;
                         who.skin_variant = variant;
                         who.skin_updated_at = iso_time(std::chrono::system_clock::now());
                         reply(res, 200, state->skin_record(who, false));
                       }));

  world.handle("GET", "/v1/skins/image/*",
               guarded(AccountEndpoint::SkinImage,
                       [state](FakeAccount& who, const httplib::Request& req, httplib::Response& res, auto) {
                         // The token decides whose image is served. A path naming another
                         // account's id gets 404 even when that account has a skin.
                         if (who.skin_png.empty() || req.path != state->image_path(who)) {
                           reply(res, 404, {{"message", "no such skin"}});
                           return;
                         }
                         res.status = 200;
                         res.set_content(who.skin_png, "image/png");
                       }));

  world.handle(
      "GET", "/v1/account/entitlements",
      guarded(AccountEndpoint::Entitlements, [state](FakeAccount& who, const httplib::Request&, httplib::Response& res,
                                                     auto) { reply(res, 200, state->inventory(who)); }));

  world.handle(
      "PUT", "/v1/account/loadout",
      guarded(AccountEndpoint::Loadout, [state, json_body](FakeAccount& who, const httplib::Request& req,
                                                           httplib::Response& res, auto) {
        json body = json_body(req);
        // Only the object form {slot: id or null} is accepted here.
        if (!body.is_object() || !body.contains("loadout") || !body["loadout"].is_object()) {
          reply(res, 400, {{"error", {{"code", "invalid"}, {"message", "loadout must be an object"}}}});
          return;
        }
        // Changes go to a copy and are committed only after every entry passes, so one bad entry
        // leaves the loadout as it was.
        auto next = who.loadout;
        for (const auto& [slot, value] : body["loadout"].items()) {
          // The slot is emptied first, so null clears it and a new id replaces what was there.
          std::erase_if(next, [&](const auto& s) { return s.first == slot; });
          if (value.is_null()) continue;
          if (!value.is_number_integer()) {
            reply(res, 400, {{"error", {{"code", "invalid"}, {"message", "instance ids are integers"}}}});
            return;
          }
          auto id = value.template get<std::int64_t>();
          auto item = std::ranges::find(who.items, id, &FakeItem::instance_id);
          if (item == who.items.end()) {
            reply(res, 403, {{"error", {{"code", "not_owned"}, {"message", "You do not own this item."}}}});
            return;
          }
          // An item fits only the slot equal to its type: an item of type "back" goes only in slot
          // "back".
          if (item->type != slot) {
            reply(res, 400, {{"error", {{"code", "wrong_slot"}, {"message", "This item does not fit that slot."}}}});
            return;
          }
          // Removing the id from other slots keeps each item in at most one slot, so moving an
          // item between slots works.
          std::erase_if(next, [&](const auto& s) { return s.second == id; });
          next.emplace_back(slot, id);
        }
        who.loadout = std::move(next);
        reply(res, 200, state->inventory(who));
      }));

  // These two pages are the targets of the web-link URLs and need no token.
  world.handle("GET", "/my/username", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Your in-game name"), "text/html");
  });
  world.handle("GET", "/market", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Market"), "text/html");
  });
}

}  // namespace fakeworld
