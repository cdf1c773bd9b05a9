// What the shell takes from Windows: login autostart is the Run key, and the
// single-instance guard hands a later start over to the first.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/wide_text.hpp"
#include "shell/host.hpp"

namespace {

namespace fs = std::filesystem;

std::optional<std::wstring> run_value(const std::string& name) {
  wchar_t data[1024];
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     core::widen(name).c_str(), RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

TEST(WindowsHost, AutostartIsAValueUnderTheRunKey) {
  const std::string name = "Quarvelin Tést " + std::to_string(::GetCurrentProcessId());
  const fs::path exe = L"C:\\Program Files\\Quarvelin Ünïcode\\quarvelin-launcher.exe";
  auto autostart = shell::host::make_autostart("com.example.test", name, exe);
  ASSERT_TRUE(autostart);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(run_value(name), L"\"C:\\Program Files\\Quarvelin Ünïcode\\quarvelin-launcher.exe\"");
  EXPECT_TRUE(autostart->is_enabled());
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(run_value(name), std::nullopt);
}

TEST(WindowsHost, LaterStartIsHandedToTheFirst) {
  const std::string id = "com.example.host-test-" + std::to_string(::GetCurrentProcessId());
  auto first = shell::host::claim_single_instance(id);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->guard);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::vector<std::string>, std::string>> got;
  first->guard->listen([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mu);
    got.emplace(std::move(args), std::move(cwd));
    cv.notify_all();
  });

  auto later = shell::host::claim_single_instance(id);
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_FALSE(later->guard);
  ASSERT_TRUE(later->hand_over);
  ASSERT_TRUE(later->hand_over({"launcher.exe", "--minimized"}, "C:\\Spiele\\Ärger"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_EQ(got->first, (std::vector<std::string>{"launcher.exe", "--minimized"}));
  EXPECT_EQ(got->second, "C:\\Spiele\\Ärger");
}

}  // namespace
