#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size,
                                         std::size_t expected_size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(expected_size);
  std::array<std::uint8_t, 4096> buf{};
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    // All input is present at once, so asking for more means a truncated stream.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
  }
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  auto entries = table_->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return std::nullopt;
  return brotli_decode(it->data, it->stored_size, it->plain_size);
}

std::vector<std::string> AssetSet::script_hashes(std::string_view page) const {
  std::vector<std::string> out(table_->global_hashes.begin(), table_->global_hashes.end());
  for (const auto& p : table_->page_hashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::string content_security_policy_for(const AssetSet& assets, std::string_view page) {
  std::string csp(kContentSecurityPolicy);
  csp += "; script-src 'self'";
  for (const auto& h : assets.script_hashes(page)) {
    csp += ' ';
    csp += h;
  }
  return csp;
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
