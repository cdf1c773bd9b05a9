// The minisign key and signature readers and the check the self-updater
// makes. The input is "<key>\xff<signature>\xff<data>"; missing parts are empty.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/minisign.hpp"

namespace {

std::string_view next_part(std::string_view& rest) {
  std::size_t cut = rest.find('\xff');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = platform::minisign;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view key_text = next_part(rest);
  std::string_view sig_text = next_part(rest);
  std::string_view signed_data = rest;

  auto key = ms::parse_public_key(key_text);
  auto sig = ms::parse_signature(sig_text);
  if (key) FUZZ_CHECK(ms::key_id_text(key->key_id).size() == 16);
  auto checked = ms::verify_text(key_text, sig_text, signed_data);
  // Only a key and a signature that both read can pass the check.
  if (checked) FUZZ_CHECK(key && sig && ms::verify(*key, *sig, signed_data).has_value());
  return 0;
}
