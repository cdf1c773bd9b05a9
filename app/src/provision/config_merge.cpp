/*
 * Merges server-provided key/value settings into a player's configuration text line by line.
 * merge_kv_text splits the text into lines and applies each allowed entry with apply_entry, which
 * either rewrites the first matching key line or inserts a new one next to the entry's section. It
 * then rejoins the lines with the text's own line break. The same line parsers read the server's
 * text (parse_kv_entries) and the player's lines, so a key is recognised alike in both.
 */
#include "provision/config_merge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace provision {
namespace {

// Splits at "\n"; a "\r" right before it belongs to the break. A final "\n"
// opens no further line.
std::vector<std::string> split_lines(std::string_view text) {
  // An empty text gives no lines; "a\n" gives one line, and "a\n\n" gives "a" and an empty line.
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view indentation(std::string_view line) {
  std::string_view rest = core::utf8::trim(line);
  // The leading whitespace is whatever core::utf8::trim removed at the front, found from the
  // offset of the trimmed view inside the line.
  return line.substr(0, static_cast<std::size_t>(rest.data() - line.data()));
}

bool is_blank(std::string_view line) { return core::utf8::trim(line).empty(); }

bool key_allowed(const std::string& key, const std::optional<std::vector<std::string>>& filter) {
  return !filter || std::find(filter->begin(), filter->end(), key) != filter->end();
}

// anchor ends at the last non-blank line belonging to the entry's section (its header if the
// section holds nothing else), which is where a missing key goes; in flat texts current stays
// empty, so every line belongs.
void apply_entry(std::vector<std::string>& lines, const ConfigEntry& entry, bool toml) {
  std::string current;
  std::optional<std::size_t> anchor;
  bool section_seen = false;

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (toml) {
      if (auto header = parse_section_header(line)) {
        current = std::move(*header);
        if (current == entry.section) {
          anchor = i;
          section_seen = true;
        }
        continue;
      }
      if (current != entry.section) continue;
    }
    if (auto kv = parse_kv_line(line); kv && kv->key == entry.key) {
      // An equal value leaves the line untouched; a different one rewrites it with the original
      // indentation and the dialect's separator, so "  k=1" becomes "  k = 2" in TOML.
      if (kv->value != entry.value) {
        lines[i] = fmt::format("{}{}{}{}", indentation(line), entry.key, toml ? " = " : "=", entry.value);
      }
      return;  // only the first occurrence counts
    }
    if (current == entry.section && !is_blank(line)) anchor = i;
  }

  // A named section that the text lacks is appended at the end, after one blank line unless the
  // text already ends in one.
  if (toml && !entry.section.empty() && !section_seen) {
    if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back();
    lines.push_back(fmt::format("[{}]", entry.section));
    lines.push_back(fmt::format("\t{} = {}", entry.key, entry.value));
    return;
  }

  std::string added = toml ? fmt::format("\t{} = {}", entry.key, entry.value)
                           : fmt::format("{}={}", entry.key, entry.value);
  if (anchor) {
    // Example: lines "[a]", "x = 1", "", "[b]" and entry a.y = 2 give anchor 1, so the
    // tab-indented "y = 2" goes in right after "x = 1".
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*anchor + 1), std::move(added));
    return;
  }
  if (toml && entry.section.empty()) {
    // Only blank lines come before the first table (if there is one): going to
    // the end would put the key inside the last table, so it goes on top.
    bool has_table = std::any_of(lines.begin(), lines.end(),
                                 [](const std::string& l) { return parse_section_header(l).has_value(); });
    if (has_table) {
      lines.insert(lines.begin(), std::move(added));
      return;
    }
  }
  lines.push_back(std::move(added));
}

}  // namespace

std::optional<std::string> parse_section_header(std::string_view line) {
  std::string_view t = core::utf8::trim(line);
  // A line opening with "[[" is an array-of-tables line, not a header for these rules, and a
  // header needs at least its two brackets.
  if (t.size() < 2 || t.front() != '[' || t.starts_with("[[")) return std::nullopt;
  // The header ends at the first "]" outside a quoted key; only a comment may follow it.
  std::optional<std::size_t> close;
  char quote = 0;
  for (std::size_t i = 1; i < t.size() && !close; ++i) {
    const char c = t[i];
    if (quote) {
      // Inside double quotes a backslash skips the next character, so an escaped quote does not
      // end the quoted key; single quotes have no escapes.
      if (quote == '"' && c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      close = i;
    }
  }
  if (!close) return std::nullopt;
  std::string_view rest = core::utf8::trim(t.substr(*close + 1));
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  // Quotes stay in the name: the line [ "a]b" ] # c gives the name "a]b" including its quote
  // marks.
  return std::string(core::utf8::trim(t.substr(1, *close - 1)));
}

std::optional<KvLine> parse_kv_line(std::string_view line) {
  std::string_view rest = line.substr(indentation(line).size());
  if (rest.empty() || rest.front() == '#' || rest.front() == ';') return std::nullopt;
  // A line that starts with "=" gives an empty key.
  std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return KvLine{std::string(core::utf8::trim(rest.substr(0, eq))), std::string(core::utf8::trim(rest.substr(eq + 1)))};
}

std::vector<ConfigEntry> parse_kv_entries(std::string_view text, bool sections) {
  std::vector<ConfigEntry> entries;
  std::string current;
  for (const std::string& line : split_lines(text)) {
    if (sections) {
      if (auto header = parse_section_header(line)) {
        current = std::move(*header);
        continue;
      }
    }
    if (auto kv = parse_kv_line(line)) {
      entries.push_back({current, std::move(kv->key), std::move(kv->value)});
    }
  }
  return entries;
}

std::string merge_kv_text(std::string_view existing, const std::vector<ConfigEntry>& entries, bool toml,
                          const std::optional<std::vector<std::string>>& key_filter) {
  // The whole output uses CRLF as soon as the player text contains one, so mixed endings become
  // uniform.
  const std::string_view line_break = existing.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines = split_lines(existing);

  for (const ConfigEntry& entry : entries) {
    if (key_allowed(entry.key, key_filter)) apply_entry(lines, entry, toml);
  }

  // Nothing to write stays nothing, rather than becoming a lone line break.
  if (lines.empty()) return std::string(existing);

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += line_break;
    out += lines[i];
  }
  // A trailing break is kept only if the text had one, and an empty text gains one: "" plus k=v
  // gives "k=v\n".
  if (existing.empty() || existing.back() == '\n') out += line_break;
  return out;
}

}  // namespace provision
