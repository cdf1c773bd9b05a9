// Sets chosen keys inside a player's own key/value configuration text and
// leaves everything else as it was: comments, blank lines, other keys and
// sections, the indentation of untouched lines and the line endings.
//
// Two dialects: TOML-like texts with "[section]" headers (toml = true) and
// flat key=value texts such as properties files. Pure text work: no files,
// no locks, no errors. Bytes that are not valid UTF-8 pass through untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provision {

struct ConfigEntry {
  std::string section;  // empty: belongs to no section
  std::string key;      // trimmed
  std::string value;    // trimmed, exactly as written after the separator

  bool operator==(const ConfigEntry&) const = default;
};

struct KvLine {
  std::string key;
  std::string value;

  bool operator==(const KvLine&) const = default;
};

// The name of a "[name]" header line (trimmed; "[]" gives an empty name),
// which may end in a "# comment". "[[array]]" lines are not headers.
std::optional<std::string> parse_section_header(std::string_view line);

// Key and value of a "key = value" line. Comment lines ("#", ";"), blank
// lines and lines without "=" give nothing. Later "=" and any trailing
// comment stay in the value.
std::optional<KvLine> parse_kv_line(std::string_view line);

// Every setting of the text in order; with `sections`, header lines set the
// section of the entries below them.
std::vector<ConfigEntry> parse_kv_entries(std::string_view text, bool sections);

// The existing text with the entries applied in list order. With a key
// filter only entries whose key is listed are applied (an empty list applies
// none). Callers compare the result with the input to see whether anything
// changed.
std::string merge_kv_text(std::string_view existing, const std::vector<ConfigEntry>& entries, bool toml,
                          const std::optional<std::vector<std::string>>& key_filter = std::nullopt);

}  // namespace provision
