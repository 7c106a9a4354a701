/*
 * Checks the process-wide register of thread names: an id can be named, looked up, removed and
 * named again, while a duplicate or missing id ends the process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Utils/Core/ThreadNames.h"
#include "TestSupport/Fatal.h"

TEST(ThreadNames, RegisterLookupUnregister)
{
    auto& reg = Utils::ThreadNames::Instance();
    EXPECT_FALSE(reg.GetName(Platform::CurrentThreadId()).empty());
    const Platform::ThreadId id = 0x7fff0007;
    reg.Register(id, "A");
    EXPECT_EQ("A", reg.GetName(id));
    EXPECT_EQ("A (" + std::to_string(id) + ")", reg.ThreadText(id));
    reg.Unregister(id);
    EXPECT_EQ("", reg.GetName(id));
    // Without a name the text is the bare number, with no parentheses.
    EXPECT_EQ(std::to_string(id), reg.ThreadText(id));
    reg.Register(id, "B");  // may be registered again
    reg.Unregister(id);
}

TEST(ThreadNamesDeathTest, DuplicateAndMissingIdsAreFatal)
{
    auto& reg = Utils::ThreadNames::Instance();
    // The registrations happen in the death test's child process, so id 7 does not stay in this
    // process's register.
    EXPECT_EXIT({ reg.Register(7, "A"); reg.Register(7, "A"); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Duplicate thread ID 7"));
    EXPECT_EXIT(reg.Unregister(99), testing::ExitedWithCode(3), ::TestSupport::FatalText("No thread ID 99"));
}
