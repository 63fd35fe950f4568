/*
 * Checks that the linked native core reports version 0.1.0.
 */
#include <gtest/gtest.h>
#include <string>

namespace vorn::core { const char* version(); }

TEST(NativeCore, ReportsItsVersion) { EXPECT_EQ(std::string(vorn::core::version()), "0.1.0"); }
