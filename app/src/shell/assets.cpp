/*
 * Serves the front end embedded in the executable. A lookup binary-searches the sorted asset table
 * and Brotli-decodes the hit, and serve_asset turns a path into a status, MIME type, body and
 * content policy. For an HTML page, a fresh nonce is filled into the placeholder of each <style>
 * start tag. Only when at least one was filled does that nonce enter the page's style-src, while
 * script-src lists the table's global hashes followed by the page's own. Nothing keeps state
 * between calls, so each request of a page gets its own nonce.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/base64.hpp"
#include "core/random.hpp"

namespace shell {

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size,
                                         std::size_t expected_size) {
  // Default allocators; a failed creation is reported the same way as a failed decode.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(expected_size);
  // Output is drained in 4096-byte pieces and each one is appended, so out grows to the real plain
  // size whatever expected_size said.
  std::array<std::uint8_t, 4096> buf{};
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  // Starting as NEEDS_MORE_OUTPUT enters the loop at least once, also for empty input.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    // All input is present at once, so asking for more means a truncated stream.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
  }
  // Success with input left over, such as trailing bytes after the stream, also counts as failure.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  // lower_bound relies on the entries being sorted by key; the comparison is byte-wise, which
  // makes the match case-sensitive.
  auto entries = table_->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound yields the first key not less than the one asked for, so anything but an equal key
  // means absent.
  if (it == entries.end() || it->key != key) return std::nullopt;
  return brotli_decode(it->data, it->stored_size, it->plain_size);
}

std::vector<std::string> AssetSet::script_hashes(std::string_view page) const {
  // Every page entry whose page equals the path exactly adds its hashes, so a page listed twice
  // contributes both lists.
  std::vector<std::string> out(table_->global_hashes.begin(), table_->global_hashes.end());
  for (const auto& p : table_->page_hashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::string content_security_policy_for(const AssetSet& assets, std::string_view page,
                                        std::string_view style_nonce) {
  std::string csp(kContentSecurityPolicy);
  // Example: nonce "abc" turns "style-src 'self' 'unsafe-inline'" into "style-src 'self'
  // 'unsafe-inline' 'nonce-abc'", inserted before the ';' that ends the directive or at the
  // policy's end.
  if (!style_nonce.empty()) {
    // Into the style-src directive, wherever it sits in the policy.
    auto at = csp.find("style-src");
    // A policy without style-src gets one appended, and the nonce is placed at its end.
    if (at == std::string::npos) {
      csp += "; style-src 'self'";
      at = csp.size();
    } else {
      at = csp.find(';', at);
      if (at == std::string::npos) at = csp.size();
    }
    csp.insert(at, " 'nonce-" + std::string(style_nonce) + "'");
  }
  // script-src is always added; with no hashes it allows only 'self'.
  csp += "; script-src 'self'";
  for (const auto& h : assets.script_hashes(page)) {
    csp += ' ';
    csp += h;
  }
  return csp;
}

namespace {

// Only the text side is lowered, so `word` must be given in lowercase.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

// The index just past the start tag beginning at `at` (quoted values may hold '>').
std::size_t tag_end(std::string_view html, std::size_t at) {
  // An open quote is tracked so a '>' inside a quoted attribute does not end the tag; an unclosed
  // tag runs to the end of the text.
  char quote = 0;
  for (std::size_t i = at; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

}  // namespace

bool fill_style_nonce(std::string& html, std::string_view nonce) {
  bool filled = false;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string::npos) {
    // at + 6 is just past "<style". The name must end there, with a space, '>', '/' or the end of
    // the text, so a tag such as <styles> is not taken.
    std::size_t name_end = at + 6;
    bool style = starts_with_nocase(html, at + 1, "style") &&
                 (name_end >= html.size() || std::isspace(static_cast<unsigned char>(html[name_end])) ||
                  html[name_end] == '>' || html[name_end] == '/');
    // Other tags advance by one character, so the next '<' search starts right after this one.
    std::size_t end = style ? tag_end(html, at) : at + 1;
    if (style) {
      // Only placeholders before the tag's end are replaced, and the search resumes past the
      // inserted nonce, so a nonce containing the placeholder cannot loop.
      for (std::size_t p = html.find(kStyleNoncePlaceholder, at); p != std::string::npos && p < end;
           p = html.find(kStyleNoncePlaceholder, p + nonce.size())) {
        html.replace(p, kStyleNoncePlaceholder.size(), nonce);
        // The tag end shifts by the length difference: the 15-character placeholder replaced by a
        // 24-character nonce moves it 9 characters further.
        end = end - kStyleNoncePlaceholder.size() + nonce.size();
        filled = true;
      }
    }
    at = end;
  }
  return filled;
}

// 16 bytes encode to 24 base64 characters, the last two being '=' padding.
std::string new_style_nonce() { return core::base64::encode(core::random_bytes(16)); }

ServedAsset serve_asset(const AssetSet& assets, std::string_view path) {
  ServedAsset r;
  auto body = assets.get(path);
  // A missing or undecodable asset keeps ServedAsset's defaults: 404, plain "not found", and no
  // policy header because csp stays empty.
  if (!body) return r;
  r.status = 200;
  r.mime = mime_type_for(path);
  std::string nonce;
  if (path.ends_with(".html")) {
    nonce = new_style_nonce();
    // A page without a placeholder in any style tag gets no nonce in its policy.
    if (!fill_style_nonce(*body, nonce)) nonce.clear();
  }
  r.body = std::move(*body);
  r.csp = content_security_policy_for(assets, path, nonce);
  return r;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},        {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},   {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"},
      {".webp", "image/webp"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},        {".md", "text/markdown; charset=utf-8"},
      {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  // The extension comes only from the last segment: "/a.b/c" has none because its last dot sits
  // before the last slash. Matching is case-sensitive, so ".PNG" is application/octet-stream.
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  auto ext = key.substr(dot);
  for (auto [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

}  // namespace shell
