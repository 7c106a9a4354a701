// The stream tests run in a network namespace of their own where the machine allows one:
// every engine, and every test program that makes streams, takes its media ports from the
// bottom of the same range, and a test that takes a port again (a call renegotiated keeps
// its port) would otherwise lose it to another program that bound it in between.
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport/Loopback.h"

int main(int argc, char** argv)
{
    // Before any thread: a process with threads may not enter a user namespace.
    if (!TestSupport::PrivateLoopback())
        std::fprintf(stderr, "no network namespace of our own: the media ports are shared with the machine\n");
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
