// Opens an address in the user's default browser. Behind an interface so that
// commands can be tested by recording what they would have opened.
#pragma once

#include <expected>
#include <string>

namespace platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address to the system's default handler. The error is a short
  // English text saying what went wrong.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace platform
