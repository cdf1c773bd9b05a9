#include "update/program_files.hpp"

#include <fmt/format.h>

#include "platform/windows/paths.hpp"
#include "update/app_wiring.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {
// This build does not replace itself yet: every road to an update says so
// and points at the download page, and the running program stays as it is.
std::string not_supported() {
  return fmt::format("updating itself is not supported by this Windows build yet; download the new version from {}",
                     kDownloadPage);
}

class NoUpdaterBuilder final : public platform::SelfUpdaterBuilder {
 public:
  std::expected<void, std::string> set_endpoints(std::vector<std::string>) override { return {}; }
  void set_pubkey(std::string) override {}
  void set_version_rule(platform::VersionRule) override {}
  std::expected<std::unique_ptr<platform::SelfUpdater>, std::string> build() override {
    return std::unexpected(not_supported());
  }
};
}  // namespace

fs::path running_executable() { return platform::win::executable_path().value_or(fs::path()); }

std::function<std::unique_ptr<platform::SelfUpdaterBuilder>()> updater_factory(platform::SelfUpdaterDefaults,
                                                                                std::string, const fs::path&) {
  return [] { return std::make_unique<NoUpdaterBuilder>(); };
}

platform::Relauncher relauncher(const fs::path&) {
  return []() -> std::expected<void, std::string> { return std::unexpected(not_supported()); };
}

void tidy_after_update(const fs::path&) {}

}  // namespace update
