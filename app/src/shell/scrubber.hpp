// Removes personal data (user and computer names, home folders, tokens,
// e-mail and IP addresses, long opaque keys) from texts before they are
// shown in or sent with an error report.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One compiled pattern and its replacement ("${1}" is the first group).
class ScrubRule {
 public:
  ScrubRule(ScrubRule&&) noexcept;
  ScrubRule& operator=(ScrubRule&&) noexcept;
  ~ScrubRule();

  // Replaces every non-overlapping match, left to right. The text must be
  // valid UTF-8. Returns nothing when the engine gave up (resource limits),
  // so the caller can refuse to pass the text on unscrubbed.
  std::optional<std::string> apply(std::string_view text) const;

 private:
  friend std::optional<ScrubRule> compile_scrub_rule(std::string_view, std::string_view);
  struct Impl;
  explicit ScrubRule(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ScrubRules {
  std::vector<ScrubRule> rules;       // in table order; uncompilable rows left out
  std::vector<std::string> literals;  // replaced by "<user>", longest first
};

// The value of an environment variable, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Compiles one pattern with Unicode semantics; nothing when it does not compile.
std::optional<ScrubRule> compile_scrub_rule(std::string_view pattern, std::string_view replacement);

// Builds the rule table and the literal list from the given environment.
ScrubRules build_scrub_rules(const EnvLookup& env);

// The environment as this process sees it, as UTF-8 text. Where Linux leaves a variable
// unset that Windows always sets (the user and computer names, the home
// folder), the account database and the host name stand in for it.
std::optional<std::string> process_env_lookup(const char* name);

// Scrubs with the given rules (tests pass their own).
std::string scrub_with(const ScrubRules& rules, std::string_view text);

// The same, with the player's own names (see remember_player_name) replaced
// by "<player>" before the rules run, longest first.
std::string scrub_with(const ScrubRules& rules, std::string_view text, const std::vector<std::string>& player_names);

// The signed-in player's names are personal data the environment does not
// hold: the in-game name, the account's display name and e-mail. The
// commands that learn one remember it here for the rest of the process, so
// every later report scrubs it (a name from an earlier sign-in included).
// Names shorter than this many characters are not taken: they would eat
// pieces of ordinary words.
inline constexpr std::size_t kPlayerNameMinChars = 3;
inline constexpr std::string_view kPlayerMarker = "<player>";
void remember_player_name(std::string_view name);
// Longest first.
std::vector<std::string> remembered_player_names();

// The process-wide rules, built once from the process environment on first
// use; variables changed later are not seen.
const ScrubRules& scrub_rules();

// Scrubs with the process-wide rules, built once from the process
// environment on first use, and the player names remembered so far. Safe
// from any thread.
std::string scrub_text(std::string_view text);

// What a text becomes when the engine cannot finish scrubbing it: better
// to lose the text than to send it unscrubbed.
inline constexpr std::string_view kUnscrubbableText = "<text removed: could not be scrubbed>";

}  // namespace shell
