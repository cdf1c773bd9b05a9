/*
 * Turns archive entry names into lists of path steps that stay below the destination, with one
 * rule set for ZIP names and a stricter one for tar names, and joins steps back into a "/" path.
 */
#include "provision/archive_paths.hpp"

namespace provision {
namespace {

// True for a letter followed by ":", as in "C:" or "c:file"; whatever comes after the colon is not
// looked at.
bool is_drive_prefix(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  char c = name[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Cuts at every separator and keeps empty pieces: "a//b/" gives "a", "", "b", "" and an empty
// string gives one empty piece, so callers must skip empties.
template <class IsSep>
std::vector<std::string_view> split(std::string_view s, IsSep is_sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_sep(s[i])) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> zip_entry_steps(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
  if (is_drive_prefix(name)) return std::nullopt;
  std::vector<std::string> steps;
  for (std::string_view part : split(name, [](char c) { return c == '/' || c == '\\'; })) {
    if (part.empty() || part == ".") continue;
    // A ".." removes the step before it, so "a/../b" gives just "b".
    if (part == "..") {
      if (steps.empty()) return std::nullopt;  // would climb above the destination
      steps.pop_back();
      continue;
    }
    steps.emplace_back(part);
  }
  return steps;
}

bool zip_entry_is_folder(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::optional<std::vector<std::string>> tar_entry_steps(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Only the two drive characters go; a leading "/" then shows up as an empty piece and is skipped
  // below, so "C:/x" and "/x" both give "x".
  if (is_drive_prefix(name)) name.remove_prefix(2);
  std::vector<std::string> steps;
  for (std::string_view part : split(name, [](char c) { return c == '/'; })) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    steps.emplace_back(part);
  }
  return steps;
}

std::string join_steps(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace provision
