// The front end compiled into the executable: a table of Brotli streams keyed
// by absolute path, plus the script hashes the content policy needs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct AssetEntry {
  std::string_view key;  // "/index.html"
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t plain_size;
};

struct PageHashes {
  std::string_view page;                  // "/guides/page.html"
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const AssetEntry> entries;   // sorted by key
  std::span<const std::string_view> global_hashes;  // "'sha256-…'" of the main script
  std::span<const PageHashes> page_hashes;
};

// Defined by the generated asset library that the executable links.
const EmbeddedAssets& embedded_assets();

class AssetSet {
 public:
  explicit AssetSet(const EmbeddedAssets& table) : table_(&table) {}

  // Plain bytes of the file, or nothing when the key is not in the table
  // (exact, case-sensitive match) or its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return table_->entries; }
  // Global hashes followed by the page's own.
  std::vector<std::string> script_hashes(std::string_view page) const;

 private:
  const EmbeddedAssets* table_;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: https://asset.localhost data:; "
    "style-src 'self' 'unsafe-inline'";

// The policy served with an HTML page: the fixed policy plus a script-src
// naming the page's script hashes, and the page's style nonce in style-src
// when it has one.
std::string content_security_policy_for(const AssetSet& assets, std::string_view page,
                                        std::string_view style_nonce = {});

// What a page's <style> element carries in its nonce attribute; each request
// of the page gets a fresh nonce in its place.
inline constexpr std::string_view kStyleNoncePlaceholder = "{{style_nonce}}";

// Fills `nonce` in for the placeholder inside <style> start tags only (text
// elsewhere, such as inline scripts whose hashes are fixed, is left as it
// is). Returns whether any was filled.
bool fill_style_nonce(std::string& html, std::string_view nonce);

// A fresh nonce: 16 random bytes in standard base64.
std::string new_style_nonce();

struct ServedAsset {
  int status = 404;
  std::string mime = "text/plain; charset=utf-8";
  std::string body = "not found";
  std::string csp;  // empty: no policy header
};

// One answer of the app's scheme for a decoded path without query.
ServedAsset serve_asset(const AssetSet& assets, std::string_view path);

// MIME type by file extension; unknown extensions are application/octet-stream.
std::string_view mime_type_for(std::string_view key);

// Whole-buffer Brotli decode; `expected_size` is a capacity hint.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size,
                                         std::size_t expected_size);

}  // namespace shell
