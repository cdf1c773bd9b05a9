/*
 * Builds the user folders by first setting every entry to home plus its default name, then
 * overriding entries from the lines of user-dirs.dirs that parse_line accepts. Each accepted line
 * replaces the earlier value for its key, so the last one counts. The config folder is
 * XDG_CONFIG_HOME when it is absolute, else home/.config.
 */
#include "platform/user_dirs.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "core/path_text.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Checks at compile time that each table entry sits at its enum's index, which UserDirs::of and
// the indexing in read_user_dirs rely on.
static_assert([] {
  for (std::size_t i = 0; i < kUserDirNames.size(); ++i)
    if (static_cast<std::size_t>(kUserDirNames[i].dir) != i) return false;
  return true;
}());

// One KEY="..." line: the key's index and the value, which is "$HOME/..."
// or an absolute path, with backslash escapes.
std::optional<std::pair<std::size_t, fs::path>> parse_line(std::string_view line, const fs::path& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  std::optional<std::size_t> which;
  for (std::size_t i = 0; i < kUserDirNames.size(); ++i) {
    // No key is the start of another; a longer name fails at the "=" below.
    if (!line.starts_with(kUserDirNames[i].key)) continue;
    which = i;
    line.remove_prefix(kUserDirNames[i].key.size());
    break;
  }
  if (!which) return std::nullopt;
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  bool under_home = false;
  if (line.starts_with("$HOME")) {
    // After "$HOME" only "/" or the closing quote is allowed, so "$HOMEX" is refused.
    line.remove_prefix(5);
    if (line.starts_with('/')) {
      line.remove_prefix(1);
    } else if (!line.starts_with('"')) {
      return std::nullopt;
    }
    under_home = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }

  std::string value;
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    // A backslash takes the next character literally; a backslash as the final character is kept
    // as itself.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  while (value.size() > 1 && value.ends_with('/')) value.pop_back();
  if (!under_home) return std::pair{*which, core::utf8_path(value)};
  // "$HOME" or "$HOME/" leaves an empty value and gives home itself.
  return std::pair{*which, value.empty() ? home : home / core::utf8_path(value)};
}

}  // namespace

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty value is treated like an unset one.
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

UserDirsEnv user_dirs_env_from_process() {
  return UserDirsEnv{absolute_env_path("HOME"), absolute_env_path("XDG_CONFIG_HOME")};
}

std::expected<UserDirs, std::string> read_user_dirs(const UserDirsEnv& env) {
  if (!env.home) return std::unexpected(std::string("HOME is not set"));
  UserDirs out{.home = *env.home, .dirs = {}};
  for (std::size_t i = 0; i < kUserDirNames.size(); ++i) out.dirs[i] = *env.home / kUserDirNames[i].default_name;
  const fs::path config = env.config_home ? *env.config_home : *env.home / ".config";
  if (auto text = core::read_file(config / "user-dirs.dirs")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // Lines are split at line feeds only; a carriage return after the closing quote is never
      // read.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (auto found = parse_line(line, *env.home)) out.dirs[found->first] = std::move(found->second);
    }
  }
  return out;
}

}  // namespace platform
