#include "shell/scrubber.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "core/utf8.hpp"

namespace shell {

struct ScrubRule::Impl {
  pcre2_code* code = nullptr;
  std::string replacement;
  ~Impl() { pcre2_code_free(code); }
};

ScrubRule::ScrubRule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScrubRule::ScrubRule(ScrubRule&&) noexcept = default;
ScrubRule& ScrubRule::operator=(ScrubRule&&) noexcept = default;
ScrubRule::~ScrubRule() = default;

std::optional<std::string> ScrubRule::apply(std::string_view text) const {
  struct MatchData {
    pcre2_match_data* p;
    ~MatchData() { pcre2_match_data_free(p); }
  } md{pcre2_match_data_create_from_pattern(impl_->code, nullptr)};
  if (md.p == nullptr) return std::nullopt;

  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const auto* repl = reinterpret_cast<PCRE2_SPTR>(impl_->replacement.data());
  // Replacements rarely grow a text by much; retry once with the exact size
  // the engine asks for when the first guess is short.
  std::string out(text.size() + text.size() / 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(impl_->code, subject, text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md.p, nullptr,
                              repl, impl_->replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.assign(out_len, '\0');
  }
  return std::nullopt;
}

std::optional<ScrubRule> compile_scrub_rule(std::string_view pattern, std::string_view replacement) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  // The interpreter is used when JIT is not available on this machine.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto impl = std::make_unique<ScrubRule::Impl>();
  impl->code = code;
  impl->replacement = std::string(replacement);
  return ScrubRule(std::move(impl));
}

namespace {

struct RuleRow {
  std::string_view pattern;
  std::string_view replacement;
};

// Order matters: folders before names inside them, JSON web tokens before
// the generic long-string rule.
constexpr std::array<RuleRow, 11> kRuleTable{{
    {R"re((?i)([A-Za-z]:[\\/]+Users[\\/]+)[^\\/"'\r\n]+)re", "${1}<user>"},
    {R"re((/Users/)[^/\s"']+)re", "${1}<user>"},
    {R"re((/home/)[^/\s"']+)re", "${1}<user>"},
    {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{8,})re", "Bearer <token>"},
    {R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)re", "<jwt>"},
    {R"re((?i)([?&;\s"'](?:access_token|refresh_token|id_token|token|code|state|code_verifier|client_secret|password|secret|key)=)[^&\s"']+)re",
     "${1}<redacted>"},
    {R"re((?i)("(?:access_token|refresh_token|id_token|token|password|secret|authorization)"\s*:\s*")[^"]*")re",
     "${1}<redacted>\""},
    {R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re", "<email>"},
    {R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re", "<ip>"},
    // The compressed forms with "::" ("fe80::1", "2001:db8::1", "::1") come
    // first so they are taken whole; they need at least one group and may not
    // touch a word character, which keeps "std::string" and "a :: b" intact.
    // Without "::" it is the plain form of four to eight groups.
    {R"re((?i)(?<![\w:])(?:(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}|[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}::)(?![\w:])|\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b)re",
     "<ip>"},
    {R"re(\b[A-Za-z0-9+/_-]{40,}={0,2})re", "<blob>"},
}};

struct LiteralSource {
  const char* name;
  std::size_t min_bytes;
};

constexpr std::array<LiteralSource, 7> kLiteralSources{{
    {"USERNAME", 3},
    {"USER", 3},
    {"LOGNAME", 3},
    {"COMPUTERNAME", 3},
    {"HOSTNAME", 3},
    {"HOME", 4},
    {"USERPROFILE", 4},
}};

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

ScrubRules build_scrub_rules(const EnvLookup& env) {
  ScrubRules out;
  for (const auto& row : kRuleTable) {
    if (auto rule = compile_scrub_rule(row.pattern, row.replacement)) out.rules.push_back(std::move(*rule));
  }
  for (const auto& src : kLiteralSources) {
    std::optional<std::string> value = env(src.name);
    if (!value || !core::utf8::is_valid(*value) || value->size() < src.min_bytes) continue;
    out.literals.push_back(std::move(*value));
  }
  std::stable_sort(out.literals.begin(), out.literals.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string scrub_with(const ScrubRules& rules, std::string_view text) { return scrub_with(rules, text, {}); }

std::string scrub_with(const ScrubRules& rules, std::string_view text, const std::vector<std::string>& player_names) {
  // The engine refuses malformed UTF-8; repairing it first keeps every rule
  // working on texts that came from files or child processes.
  std::string current = core::utf8::is_valid(text) ? std::string(text) : core::utf8::decode_lossy(text);
  for (const auto& literal : rules.literals) current = replace_all(current, literal, "<user>");
  // After the user's folders (a name may be the account's folder name too,
  // and "<user>" says more there), before the rules (an e-mail name is
  // the player's, not any address).
  for (const auto& name : player_names) {
    if (core::utf8::count_chars(name) >= kPlayerNameMinChars) current = replace_all(current, name, kPlayerMarker);
  }
  for (const auto& rule : rules.rules) {
    std::optional<std::string> next = rule.apply(current);
    if (!next) return std::string(kUnscrubbableText);
    current = std::move(*next);
  }
  return current;
}

const ScrubRules& scrub_rules() {
  // A function-local static: concurrent first callers wait for the one build.
  static const ScrubRules rules = build_scrub_rules(process_env_lookup);
  return rules;
}

namespace {

std::mutex player_names_mu;
std::vector<std::string>& player_names_store() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void remember_player_name(std::string_view name) {
  if (!core::utf8::is_valid(name) || core::utf8::count_chars(name) < kPlayerNameMinChars) return;
  std::lock_guard lock(player_names_mu);
  auto& names = player_names_store();
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.emplace_back(name);
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::vector<std::string> remembered_player_names() {
  std::lock_guard lock(player_names_mu);
  return player_names_store();
}

std::string scrub_text(std::string_view text) { return scrub_with(scrub_rules(), text, remembered_player_names()); }

}  // namespace shell
