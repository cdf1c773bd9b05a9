/*
 * Start-up helpers that open the log file, format the start line and keep the product name for the
 * rest of the process. open_log_file tries each base folder in turn. store_product_name and
 * product_name share a mutex-guarded name.
 */
#include "shell/startup.hpp"

#include "core/utf8.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/logger.hpp"

namespace shell {
namespace fs = std::filesystem;

std::optional<fs::path> open_log_file(const std::vector<fs::path>& bases, std::string_view folder_name, bool rotate) {
  // The first base whose folder can be created and whose file the logger accepts is used. The
  // result is nothing when no base works.
  for (const auto& base : bases) {
    fs::path folder = base / std::string(folder_name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) continue;
    fs::path path = folder / "launcher.log";
    auto size = fs::file_size(path, ec);
    if (rotate && !ec && size > kLogRotateThreshold) {
      fs::path old = path;
      old += ".old";
      fs::rename(path, old, ec);  // a failed move leaves the large file to be appended to
    }
    if (core::set_log_file(path)) return path;
  }
  return std::nullopt;
}

std::string start_line(const std::optional<std::string>& product, std::string_view version,
                       std::string_view revision, std::string_view os, std::string_view arch,
                       const std::optional<fs::path>& exe) {
  // The exe shows as Some(quoted path) when known, otherwise as None.
  return fmt::format("starting {} v{} ({}) on {} {}; exe {}", product ? *product : "launcher", version, revision,
                     os, arch, exe ? "Some(" + core::utf8::debug_quoted(exe->string()) + ")" : std::string("None"));
}

namespace {
std::mutex g_name_mu;
std::optional<std::string> g_product_name;
}  // namespace

void store_product_name(std::optional<std::string> name) {
  std::lock_guard lock(g_name_mu);
  // Only the first call stores a name, and an unset name is kept as "Launcher".
  if (!g_product_name) g_product_name = name ? std::move(name) : std::optional<std::string>("Launcher");
}

std::string product_name() {
  std::lock_guard lock(g_name_mu);
  return g_product_name.value_or("Launcher");
}

}  // namespace shell
