#include "provision/settings_file.hpp"

#include "core/files.hpp"

namespace provision {

std::string pretty_json(const nlohmann::ordered_json& value) {
  // Names from other programs (adapter names) may hold invalid UTF-8.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_settings_file(const std::filesystem::path& path, std::string_view text) {
  // Callers name the file their own way.
  if (auto written = core::replace_file_contents(path, text); !written) {
    return std::unexpected(written.error().code.message());
  }
  return {};
}

}  // namespace provision
