/*
 * Turns version text into lists of numbers and compares the lists part by part.
 */
#include "provision/version_compare.hpp"

#include <algorithm>
#include <limits>

#include "core/utf8.hpp"

namespace provision {

std::uint64_t next_version_number(std::string_view part) {
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before value * 10 + digit could pass the 64-bit maximum; "18446744073709551616"
    // therefore reads as 0.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
  text = core::utf8::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  // With no "-" or "+", find_first_of gives npos and substr keeps the whole text.
  text = text.substr(0, text.find_first_of("-+"));

  std::vector<std::uint64_t> numbers;
  while (true) {
    auto dot = text.find('.');
    numbers.push_back(next_version_number(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

bool version_lower_than(std::string_view version, std::string_view minimum) {
  auto a = parse_version_numbers(version);
  auto b = parse_version_numbers(minimum);
  auto n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  // Vectors compare element by element as numbers, so "1.10" against "1.9" compares {1, 10} with
  // {1, 9} and is not lower.
  return a < b;
}

}  // namespace provision
