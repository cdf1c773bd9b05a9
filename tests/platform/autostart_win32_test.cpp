/*
 * Tests the Windows Run-key autostart. One test checks that run_command_for wraps the program path
 * in double quotes, even with spaces or non-ASCII characters. The other test does a full round
 * trip on a value under HKEY_CURRENT_USER's Run key: enable writes the quoted command, enabling
 * twice keeps it enabled, a holder with another exe path does not count it as enabled, and disable
 * removes the value, even when it is already gone.
 */
#include "platform/windows/autostart.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "core/wide_text.hpp"

namespace {

namespace fs = std::filesystem;
using platform::win::kRunKey;
using platform::win::RunKeyAutostart;

// Reads the REG_SZ value `name` under kRunKey. It returns nullopt when the call fails, including
// when the value is missing or when it does not fit in 1024 wide characters.
std::optional<std::wstring> run_value(const std::string& name) {
  wchar_t buf[1024];
  // RegGetValueW takes the buffer size in bytes, not characters, so this is sizeof rather than a
  // count.
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, core::widen(name).c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

TEST(Autostart, CommandQuotesThePath) {
  EXPECT_EQ(platform::win::run_command_for(L"C:\\Program Files\\Quarvelin\\quarvelin-launcher.exe"),
            L"\"C:\\Program Files\\Quarvelin\\quarvelin-launcher.exe\"");
  EXPECT_EQ(platform::win::run_command_for(L"C:\\Users\\Zoë\\AppData\\Local\\q.exe"),
            L"\"C:\\Users\\Zoë\\AppData\\Local\\q.exe\"");
}

TEST(Autostart, EnableWritesTheRunValueAndDisableRemovesIt) {
  // The process id in the name keeps concurrent test runs from sharing one Run value.
  const std::string name = "Quarvelin test " + std::to_string(::GetCurrentProcessId());
  const fs::path exe = L"C:\\Program Files\\Quarvelin Zoë\\quarvelin-launcher.exe";
  RunKeyAutostart autostart(name, exe);
  // Disabling first clears a value left behind by an earlier interrupted run, so the checks start
  // from no value.
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(run_value(name), L"\"C:\\Program Files\\Quarvelin Zoë\\quarvelin-launcher.exe\"");
  EXPECT_TRUE(autostart.is_enabled());
  // Enabling again replaces, never duplicates.
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());

  // A value that starts another copy is not ours to call enabled.
  RunKeyAutostart elsewhere(name, L"D:\\old\\quarvelin-launcher.exe");
  EXPECT_FALSE(elsewhere.is_enabled());

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(run_value(name), std::nullopt);
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable()) << "removing a missing value is no error";
}

}  // namespace
