/*
 * Converts accounts between FakeAccount and the JSON records used by the world's configuration and
 * state file, and draws the demo skin. account_from_json fills defaults for optional fields but
 * throws nlohmann exceptions for missing required ones. account_to_json writes every field, nulls
 * included, so a saved record carries everything account_from_json reads.
 */
#include "fakeworld/account_record.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base64.hpp"
#include "fakeworld/png_writer.hpp"

namespace fakeworld {

using nlohmann::json;

namespace {

json json_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

FakeAccount account_from_json(const json& a) {
  FakeAccount acc;
  acc.token = a.at("token").get<std::string>();
  // accountId defaults to "acc-" followed by the token, so token "t1" gives "acc-t1".
  acc.account_id = a.value("accountId", "acc-" + acc.token);
  acc.is_admin = a.value("isAdmin", false);
  // An absent key and a null value both mean no value. Any other non-string throws a type error.
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!a.contains(k) || a.at(k).is_null()) return std::nullopt;
    return a.at(k).get<std::string>();
  };
  acc.username = text("username");
  acc.can_change_at = text("canChangeAt");
  acc.tos_version = text("tosVersion");
  acc.tos_accepted_at = text("tosAcceptedAt");
  acc.skin_variant = a.value("skinVariant", "classic");
  acc.skin_updated_at = text("skinUpdatedAt");
  // "skin": true gives a generated 64 × 64 image. A skinPng given as well replaces it, because it
  // is applied afterwards.
  if (a.value("skin", false)) acc.skin_png = make_png(64, 64);
  if (auto png = text("skinPng")) {
    auto bytes = core::base64::decode(*png);
    // Bad base64 is raised as a json exception, so callers that catch json::exception handle it
    // like any other malformed record.
    if (!bytes) throw json::other_error::create(501, "skinPng: " + bytes.error(), &a);
    acc.skin_png = std::move(*bytes);
  }
  for (const auto& item : a.value("items", json::array())) {
    FakeItem it;
    it.instance_id = item.at("instanceId").get<std::int64_t>();
    it.name = item.at("name").get<std::string>();
    it.rarity = item.value("rarity", "common");
    it.type = item.at("type").get<std::string>();
    if (item.contains("serial")) it.serial = item.at("serial").get<std::int64_t>();
    acc.items.push_back(std::move(it));
  }
  // {slot: id}, or [{slot, instanceId}] where the order of the slots matters.
  const json loadout = a.value("loadout", json::object());
  if (loadout.is_array()) {
    for (const auto& s : loadout) acc.loadout.emplace_back(s.at("slot").get<std::string>(), s.at("instanceId").get<std::int64_t>());
  } else {
    // In the object form, slot order is the key order of nlohmann::json's default sorted object,
    // so {"head":1,"back":2} loads as back, then head. The array form keeps the order written.
    for (const auto& [slot, id] : loadout.items()) acc.loadout.emplace_back(slot, id.get<std::int64_t>());
  }
  return acc;
}

json account_to_json(const FakeAccount& a) {
  json items = json::array();
  for (const auto& it : a.items) {
    json item = {{"instanceId", it.instance_id}, {"name", it.name}, {"rarity", it.rarity}, {"type", it.type}};
    if (it.serial) item["serial"] = *it.serial;
    items.push_back(std::move(item));
  }
  // Always written in the array form, so the slot order survives a save and reload.
  json loadout = json::array();
  for (const auto& [slot, id] : a.loadout) loadout.push_back({{"slot", slot}, {"instanceId", id}});
  return {{"token", a.token},
          {"accountId", a.account_id},
          {"isAdmin", a.is_admin},
          {"username", json_or_null(a.username)},
          {"canChangeAt", json_or_null(a.can_change_at)},
          {"tosVersion", json_or_null(a.tos_version)},
          {"tosAcceptedAt", json_or_null(a.tos_accepted_at)},
          {"skinVariant", a.skin_variant},
          {"skinUpdatedAt", json_or_null(a.skin_updated_at)},
          {"skinPng", a.skin_png.empty() ? json(nullptr) : json(core::base64::encode(a.skin_png))},
          {"items", std::move(items)},
          {"loadout", std::move(loadout)}};
}

std::string demo_skin_png() {
  constexpr std::uint32_t kSkin = 0xe0b088ff, kHair = 0x4a2c17ff, kEyeWhite = 0xf4f4f4ff, kEye = 0x2b3a8cff,
                          kMouth = 0xa0614aff, kShirt = 0x2a9d8fff, kTrousers = 0x3a4e8cff, kShoes = 0x55575cff;
  // Every pixel starts as zero bytes, so any spot no face covers stays fully transparent.
  std::string pixels(64 * 64 * 4, '\0');
  // Stores rgba as four bytes, most significant first, at offset (y*64+x)*4. For example, pixel
  // (8,8) lands at bytes 2080 to 2083.
  auto put = [&](int x, int y, std::uint32_t rgba) {
    for (int k = 0; k < 4; ++k) pixels[(y * 64 + x) * 4 + k] = static_cast<char>((rgba >> (24 - 8 * k)) & 0xFF);
  };
  struct Box {
    std::string_view part;
    // u, v is the top-left corner of the box's unfolded layout in the texture; w, h and d are its
    // width, height and depth in pixels.
    int u, v, w, h, d;
  };
  const Box boxes[] = {{"head", 0, 0, 8, 8, 8},     {"body", 16, 16, 8, 12, 4}, {"arm", 40, 16, 4, 12, 4},
                       {"arm", 32, 48, 4, 12, 4},   {"leg", 0, 16, 4, 12, 4},   {"leg", 16, 48, 4, 12, 4}};
  enum Face { Top, Bottom, Right, Front, Left, Back };
  // The colour of the pixel (col, row) of a face, counted from its top left.
  auto colour = [&](const Box& b, Face face, int col, int row) -> std::uint32_t {
    if (b.part == "head") {
      if (face == Top || face == Back) return kHair;
      if (face == Bottom) return kSkin;
      // On the front only row 0 is hair, while the side faces have rows 0 and 1, so the hairline
      // sits a pixel lower at the sides.
      if (row < (face == Front ? 1 : 2)) return kHair;
      if (face == Front && row == 4 && (col == 1 || col == 6)) return kEyeWhite;
      if (face == Front && row == 4 && (col == 2 || col == 5)) return kEye;
      if (face == Front && row == 6 && (col == 3 || col == 4)) return kMouth;
      return kSkin;
    }
    if (b.part == "body") return kShirt;
    if (b.part == "arm") {
      if (face == Top) return kShirt;
      if (face == Bottom) return kSkin;
      // Arm sides are shirt for rows 0 to 3 of their 12, then skin.
      return row < 4 ? kShirt : kSkin;
    }
    if (face == Top) return kTrousers;
    if (face == Bottom) return kShoes;
    // Leg sides are trousers for rows 0 to 8 and shoes for rows 9 to 11.
    return row < 9 ? kTrousers : kShoes;
  };
  for (const Box& b : boxes) {
    struct Rect {
      Face face;
      int x, y, w, h;
    };
    // Top and bottom sit in a strip of height d above the four side faces. For the head
    // (0,0,8,8,8), the front is the 8 × 8 square at (8,8) and the top the one at (8,0).
    const Rect faces[] = {{Top, b.u + b.d, b.v, b.w, b.d},           {Bottom, b.u + b.d + b.w, b.v, b.w, b.d},
                          {Right, b.u, b.v + b.d, b.d, b.h},         {Front, b.u + b.d, b.v + b.d, b.w, b.h},
                          {Left, b.u + b.d + b.w, b.v + b.d, b.d, b.h}, {Back, b.u + 2 * b.d + b.w, b.v + b.d, b.w, b.h}};
    for (const Rect& r : faces) {
      for (int row = 0; row < r.h; ++row) {
        for (int col = 0; col < r.w; ++col) put(r.x + col, r.y + row, colour(b, r.face, col, row));
      }
    }
  }
  return make_png_pixels(64, 64, pixels);
}


}  // namespace fakeworld
