/*
 * Checks the debug texts: optionals print as Some(value) or None, with strings quoted and their
 * inner quotes escaped. OS error numbers print as the system message followed by the number.
 */
#include "core/debug_text.hpp"

#include <fmt/format.h>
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
  // The numbers are the platform's own; the texts must be there on both.
  EXPECT_EQ(core::os_error_text(EACCES), fmt::format("Permission denied (os error {})", EACCES));
  EXPECT_EQ(core::os_error_text(ECONNREFUSED), fmt::format("Connection refused (os error {})", ECONNREFUSED));
}

}  // namespace
