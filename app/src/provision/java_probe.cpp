/*
 * Locates a Java launcher and reads its major version. find_java_exe walks a folder tree with an
 * explicit stack, parse_java_major takes the number from the quoted version text, and
 * probe_java_major runs the program with -version and gives both captured streams to that parser.
 */
#include "provision/java_probe.hpp"

#include <charconv>
#include <vector>

#include "core/logger.hpp"
#include "core/process.hpp"

namespace provision {

namespace fs = std::filesystem;

std::optional<fs::path> find_java_exe(const fs::path& root, std::size_t folder_limit) {
  std::vector<fs::path> stack{root};
  std::size_t listed = 0;
  // A folder counts once it is popped, even if it cannot be listed; a limit of 0 finds nothing.
  while (!stack.empty() && listed < folder_limit) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    ++listed;

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // An error while advancing ends only this folder's listing; the folders already pushed are
    // still searched.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      if (it->is_directory(kind_ec)) {
        stack.push_back(it->path());
      } else if (it->path().filename() == kJavaBinaryName &&
                 it->path().parent_path().filename() == kJavaBinFolder) {
        return it->path();
      }
    }
  }
  return std::nullopt;
}

namespace {

std::optional<std::uint32_t> read_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters and overflow are all refused, so "17-ea" gives nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_java_major(std::string_view output) {
  auto open = output.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = output.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view version = output.substr(open + 1, close - open - 1);

  auto dot = version.find('.');
  auto first = read_u32(version.substr(0, dot));
  if (!first) return std::nullopt;
  // "17.0.10" returns 17 here. For "1.8.0_392" the "1." is dropped and "8" is read from what
  // remains.
  if (*first != 1) return first;
  // "1.8.0_392": the old numbering puts the major second.
  if (dot == std::string_view::npos) return std::nullopt;
  version.remove_prefix(dot + 1);
  return read_u32(version.substr(0, version.find('.')));
}

std::optional<std::uint32_t> probe_java_major(const std::string& java, core::Duration timeout,
                                              const core::AnsiPathSystem* ansi) {
  auto program = core::ansi_program(java, ansi ? *ansi : core::ansi_path_system());
  if (!program) {
    core::log_warn("app_lib::runtime", "Java {} is passed over: {}", java, program.error());
    return std::nullopt;
  }
  core::ProcessSpec spec;
  spec.program = *program;
  spec.args = {"-version"};
  spec.stdout_mode = core::OutputMode::Capture;
  spec.stderr_mode = core::OutputMode::Capture;
  // "-version" output is a few lines; a child that floods is not a Java.
  spec.max_capture_bytes = 64 * 1024;
  auto out = core::run_to_completion(std::move(spec), timeout);
  if (!out) return std::nullopt;
  // The first pair of quotes in the joined text decides, so a quoted string in stdout wins over
  // stderr.
  return parse_java_major(out->stdout_text + out->stderr_text);
}

}  // namespace provision

