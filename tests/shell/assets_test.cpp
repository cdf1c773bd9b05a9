#include <gtest/gtest.h>

#include "shell/assets.hpp"

TEST(Assets, placeholder) { EXPECT_TRUE(true); }
