#include "shell/install_id.hpp"

#include <mutex>

#include "core/files.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace shell {
namespace {

std::mutex& install_id_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string load_install_id(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return core::new_uuid_v4();
  // Held across read and write: a second first caller reads what the first wrote.
  std::lock_guard lock(install_id_mutex());
  const std::filesystem::path file = *app_data_dir / kInstallIdFile;
  if (auto text = core::read_file(file)) {
    std::string_view id = core::utf8::trim(*text);
    if (id.size() == 36) return std::string(id);
  }
  std::string id = core::new_uuid_v4();
  if (core::ensure_dir(*app_data_dir)) (void)core::write_file_atomic(file, id);
  return id;
}

}  // namespace shell
