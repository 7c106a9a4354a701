#pragma once
// Death tests in processes that run threads. Header only, for tests (GoogleTest).
#include <gtest/gtest.h>

namespace TestSupport {

// "threadsafe" death tests start the test binary afresh up to the test instead of
// forking a copy of a threaded process, whose other threads would be missing in the
// child (with whatever locks they held).
class ThreadsafeDeathTest : public testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace TestSupport
