// Hardware facts on Windows start the system's own PowerShell by full path:
// a powershell.exe lying beside the program or in the current folder (an
// unpacked download) is never run.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/system_facts.hpp"

namespace {
namespace fs = std::filesystem;

fs::path program_folder() {
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return fs::path(std::wstring(self, n)).parent_path();
}

TEST(WindowsSystemFacts, APlantedPowerShellIsNeverRun) {
  const fs::path cwd = fs::temp_directory_path() / ("quarvelin-facts-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(cwd);
  const fs::path planted[] = {program_folder() / "powershell.exe", cwd / "powershell.exe"};
  for (const auto& p : planted) {
    fs::copy_file(PLANTED_PROGRAM, p, fs::copy_options::overwrite_existing);
    fs::remove(p.string() + ".ran");  // left by a run that ended midway
  }
  const fs::path before = fs::current_path();
  fs::current_path(cwd);

  auto facts = platform::make_system_facts();
  auto lines = facts->lines(platform::FactQuery::OperatingSystem);

  fs::current_path(before);
  for (const auto& line : lines) EXPECT_EQ(line.find("planted"), std::string::npos) << line;
  for (const auto& p : planted) {
    EXPECT_FALSE(fs::exists(p.string() + ".ran")) << p;
    std::error_code ec;
    fs::remove(p, ec);
    fs::remove(p.string() + ".ran", ec);
  }
  fs::remove_all(cwd);
  EXPECT_TRUE(platform::system_powershell().ends_with("\\WindowsPowerShell\\v1.0\\powershell.exe"))
      << platform::system_powershell();
}

}  // namespace
