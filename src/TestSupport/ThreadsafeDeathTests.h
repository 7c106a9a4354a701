#pragma once
// Included by any source of a test executable, makes all its death tests threadsafe
// (see ThreadsafeDeathTest). Header only, for tests (GoogleTest).
#include <gtest/gtest.h>

namespace TestSupport {

class ThreadsafeDeathTests : public testing::Environment
{
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
inline testing::Environment* const g_threadsafeDeathTests = testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

} // namespace TestSupport
