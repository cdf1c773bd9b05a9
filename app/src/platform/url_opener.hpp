// Opens an address in the user's default browser. Behind an interface so that
// commands can be tested by recording what they would have opened.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address to the system's default handler. The error is a short
  // English text saying what went wrong.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// Refuses what no browser should be handed: nothing, a leading "-" (read as
// an option by some openers) and control bytes.
std::expected<void, std::string> check_url_to_open(const std::string& url);

// The system's opener: xdg-open on Linux, the shell's on Windows.
std::shared_ptr<UrlOpener> make_url_opener();

}  // namespace platform
