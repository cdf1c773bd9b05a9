/*
 * Parses version text such as "v1.2.3-rc.1+exp.5" into a SemVer and orders two of them.
 * parse_semver drops one leading 'v' and cuts off build metadata after the first '+'. It then cuts
 * the pre-release after the first '-' of what remains, and requires exactly three plain numbers in
 * the core. compare_semver ranks by major, minor and patch, then by pre-release identifiers; build
 * metadata never affects the order.
 */
#include "platform/semver.hpp"

#include <charconv>

#include <fmt/format.h>

namespace platform {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and "" gives one empty piece, so the checks
// that follow refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Refuses leading zeros ("01" but not "0"), and values that overflow 64 bits through from_chars'
// error.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view whole) {
  if (!all_digits(part) || (part.size() > 1 && part[0] == '0'))
    return std::unexpected(fmt::format("invalid version {:?}: {:?} is not a number", whole, part));
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || ptr != part.data() + part.size())
    return std::unexpected(fmt::format("invalid version {:?}: {:?} is too large", whole, part));
  return value;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  SemVer v;
  // '+' is split off before '-' is searched, so a dash inside build metadata ("1.0.0+x-y") is not
  // read as a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::unexpected(fmt::format("invalid version {:?}: bad build metadata", text));
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // A numeric pre-release identifier may not have a leading zero ("01"), but an alphanumeric
      // one like "0a" may.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::unexpected(fmt::format("invalid version {:?}: bad pre-release", text));
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core_parts = split(rest, '.');
  if (core_parts.size() != 3)
    return std::unexpected(fmt::format("invalid version {:?}: expected major.minor.patch", text));
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number(core_parts[i], text);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Parsing forbids leading zeros, so a longer numeric identifier is the larger one: "9" ranks
      // below "10". At equal length, character order matches numeric order.
      if (x.size() != y.size()) return cmp(x.size(), y.size());
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one: "1" ranks below "alpha".
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher: "alpha" ranks below
  // "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace platform
