#include "platform/linux/url_opener.hpp"

#include <fmt/format.h>

#include "core/process.hpp"

namespace platform::xdg {

namespace {

// xdg-open's documented exit codes.
std::string_view exit_meaning(int code) {
  switch (code) {
    case 1:
      return "error in command line syntax";
    case 2:
      return "the address could not be found";
    case 3:
      return "no program is set up to open it";
    case 4:
      return "the action failed";
    default:
      return "";
  }
}

}  // namespace

std::expected<void, std::string> XdgUrlOpener::open_url(const std::string& url) {
  if (auto checked = check_url_to_open(url); !checked) return checked;

  core::ProcessSpec spec;
  spec.program = settings_.program;
  spec.args = {url};
  // The browser may inherit the streams and keep them open long after
  // xdg-open is gone, so nothing is read from them.
  spec.stdout_mode = core::OutputMode::Discard;
  spec.stderr_mode = core::OutputMode::Discard;
  auto child = core::spawn(std::move(spec));
  if (!child) return std::unexpected(child.error());

  auto status = child->wait_for(settings_.settle_time);
  if (!status) return {};  // still running: a foreground browser, left to the user
  if (status->success()) return {};
  if (status->code) {
    auto meaning = exit_meaning(*status->code);
    if (!meaning.empty()) return std::unexpected(fmt::format("{} failed: {}", settings_.program, meaning));
  }
  return std::unexpected(fmt::format("{} failed ({})", settings_.program, status->describe()));
}

}  // namespace platform::xdg

std::shared_ptr<platform::UrlOpener> platform::make_url_opener() {
  return std::make_shared<xdg::XdgUrlOpener>();
}
