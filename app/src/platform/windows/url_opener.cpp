// The default browser through the shell's "open" verb.
#include "platform/url_opener.hpp"

#include <windows.h>
#include <shellapi.h>

#include <string_view>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace platform::win {
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The shell's "open" verb also runs programs and opens files and shares, so
// only web and mail addresses and phone numbers are handed to it.
bool is_browser_address(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
    if (core::ascii_iequals(url.substr(0, scheme.size()), scheme)) return true;
  return false;
}

class ShellUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    if (auto checked = check_url_to_open(url); !checked) return checked;
    if (!is_browser_address(url))
      return std::unexpected(fmt::format("refused to open {}: not a web or mail address", core::utf8::debug_quoted(url)));
    auto address = wide(url);
    if (address.empty()) return std::unexpected(std::string("refused to open an address that is not UTF-8"));
    // Values above 32 mean success; the rest are the old error codes.
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return {};
    return std::unexpected(fmt::format("the address could not be opened (shell error {})", result));
  }
};

}  // namespace
}  // namespace platform::win

std::shared_ptr<platform::UrlOpener> platform::make_url_opener() {
  return std::make_shared<win::ShellUrlOpener>();
}
