// Precompiled for the test programs: the common set and GoogleTest/GMock.
#pragma once
#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
