#include "provision/settings_file.hpp"

#include "core/files.hpp"

namespace provision {

std::string pretty_json(const nlohmann::ordered_json& value) {
  // Names from other programs (adapter names) may hold invalid UTF-8.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_settings_file(const std::filesystem::path& path, std::string_view text) {
  auto written = core::write_file_atomic(path, text);
  if (written) return {};
  // The shared writer names the file; callers name it their own way.
  std::string reason = std::move(written.error());
  const std::string prefix = "failed to write " + path.string() + ": ";
  if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  return std::unexpected(std::move(reason));
}

}  // namespace provision
