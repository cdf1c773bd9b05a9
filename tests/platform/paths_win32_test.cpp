// The user's folders come from the shell's known-folder list, not from
// environment variables a Windows user never sets.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/windows/paths.hpp"

namespace {

namespace fs = std::filesystem;

// The downloads folder must be absolute; the app's data folder is named by the app id, its UTF-8
// bytes arriving as the same wide text.
TEST(KnownFolders, UserFoldersAreAbsoluteAndTheAppsOwnAreBelowThem) {
  auto downloads = platform::win::downloads_dir();
  ASSERT_TRUE(downloads.has_value());
  EXPECT_TRUE(downloads->is_absolute()) << downloads->string();

  const std::string app_id = "quarvelin-t\xc3\xa9st";
  auto data = platform::win::app_data_dir(app_id);
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->is_absolute());
  EXPECT_EQ(data->filename().wstring(), L"quarvelin-t\u00e9st");

  // The runtime folder is run inside the app's data folder, and the first log base is the folder
  // that holds the data folder.
  auto run = platform::win::runtime_dir(app_id);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->filename().wstring(), L"run");
  EXPECT_EQ(run->parent_path().filename().wstring(), L"quarvelin-t\u00e9st");

  auto logs = platform::win::log_base_dirs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front(), data->parent_path());
}

// The path must exist and end in .exe.
TEST(KnownFolders, ExecutablePathIsThisProgram) {
  auto exe = platform::win::executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_EQ(exe->extension().wstring(), L".exe");
}

}  // namespace
