// The version probe of the launcher's runtime for a player whose user folder
// is Mongolian, against the stand-in java.exe with an ANSI main() (tools/
// ansijava), under Wine's code page 1252 or 1251 (see tests/launch/
// ansi_launch_win32_test.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/ansi_paths.hpp"
#include "core/files.hpp"
#include "core/path_text.hpp"
#include "provision/java_probe.hpp"
#include "provision/runtime_place.hpp"

#ifndef ANSIJAVA_PATH
#error "ANSIJAVA_PATH must come from the build"
#endif

namespace {

namespace fs = std::filesystem;

fs::path put_stand_in(const fs::path& runtime) {
  const fs::path java = runtime / "extracted" / "jdk" / "bin" / "java.exe";
  fs::create_directories(java.parent_path());
  fs::copy_file(core::utf8_path(ANSIJAVA_PATH), java, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(core::write_file_atomic(java.parent_path() / "java.dll", ""));
  return java;
}

TEST(AnsiJavaProbe, RuntimeOfAMongolianUserFolderIsProbed) {
  if (::GetACP() != 1252 && ::GetACP() != 1251) GTEST_SKIP() << "the ANSI code page is " << ::GetACP();
  const fs::path data = core::utf8_path(
      fmt::format("C:\\Users\\Өлзий\\AppData\\Roaming\\quarvelin-probe-{}", ::GetCurrentProcessId()));
  const fs::path in_data = data / "runtime" / "java" / "21";

  // Where the installer puts the runtime for this player, and its probe.
  auto runtime = provision::runtime_java_dir(data, 21, core::ansi_path_system());
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_NE(*runtime, in_data);
  EXPECT_EQ(provision::probe_java_major(core::path_utf8(put_stand_in(*runtime))), std::optional<std::uint32_t>(21));

  // Below the data folder, the probe refuses to start it rather than read
  // Java's garbled error; started there by its long name, as before, the
  // stand-in does not find its java.dll.
  const fs::path old_java = put_stand_in(in_data);
  EXPECT_EQ(provision::probe_java_major(core::path_utf8(old_java)), std::nullopt);
  const core::AnsiPathSystem as_is{[](std::string_view) { return true; }, {}, "as is", std::nullopt, true, {}};
  EXPECT_EQ(provision::probe_java_major(core::path_utf8(old_java), provision::kJavaProbeTimeout, &as_is),
            std::nullopt);

  std::error_code ec;
  fs::remove_all(data, ec);
  if (auto moved = core::ansi_fallback_folder(data, core::ansi_path_system())) fs::remove_all(*moved, ec);
}

}  // namespace
