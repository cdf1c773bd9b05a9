#include "core/debug_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(DebugText, SomeOrNone) {
  EXPECT_EQ(core::some_or_none(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(core::some_or_none(std::optional<int>(-1)), "Some(-1)");
  EXPECT_EQ(core::some_or_none(std::optional<int>()), "None");
  EXPECT_EQ(core::some_or_none(std::optional<std::string>("say \"hi\"")), "Some(\"say \\\"hi\\\"\")");
  EXPECT_EQ(core::some_or_none(std::optional<std::string>()), "None");
}

TEST(DebugText, OsError) {
  EXPECT_EQ(core::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(core::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
}

}  // namespace
