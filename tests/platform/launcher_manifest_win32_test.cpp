// The manifest the program carries (resource 1 of type RT_MANIFEST): without
// one Windows runs it blurry on scaled screens, with the old controls and
// the 260-character path limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/wide_text.hpp"

namespace {

std::string program_manifest() {
  HMODULE exe = ::LoadLibraryExW(core::widen(LAUNCHER_EXE).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!exe) return {};
  std::string text;
  if (HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL data = ::LoadResource(exe, found);
    const char* bytes = data ? static_cast<const char*>(::LockResource(data)) : nullptr;
    if (bytes) text.assign(bytes, ::SizeofResource(exe, found));
  }
  ::FreeLibrary(exe);
  return text;
}

TEST(LauncherManifest, CarriesEverySettingAPlayersWindowNeeds) {
  const std::string manifest = program_manifest();
  ASSERT_FALSE(manifest.empty()) << "the program carries no manifest";
  const char* settings[] = {
      // Sharp on every monitor's scale, and told when the window moves to another.
      R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)",
      R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
      // Message boxes and the tray menu in the system's own look.
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
      R"(publicKeyToken="6595b64144ccf1df")",
      // Windows 10 and 11.
      R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
      R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
  };
  for (const char* s : settings) EXPECT_NE(manifest.find(s), std::string::npos) << s;
}

}  // namespace
