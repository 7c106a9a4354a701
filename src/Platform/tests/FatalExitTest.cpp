/*
 * Checks what a fatal exit prints, in what order, and with which exit code. Each case runs
 * AbnormalExit in a death-test child and matches its whole standard error: the stage-0 listeners,
 * the dated text, then the stage-1 listeners. Failures raised inside a listener show how a second
 * entry into the fatal path ends the process.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "ESS/Assert.h"
#include "Platform/Base/FatalExit.h"
#include "TestSupport/Fatal.h"

namespace {

// Exit listeners write their stage to stderr, so the death test sees the order.
Platform::ExitSubscription Listen(const char* tag)
{
    // Captures the pointer and not the characters, so tag must outlive the subscription; the
    // callers pass string literals.
    return Platform::SubscribeExit([tag](const Platform::ExitInformation& i) {
        std::cerr << "[" << tag << " stage " << i.stage << " value " << i.value << "]";
    });
}

} // namespace

TEST(FatalExitDeathTest, ListenersSeeBothStagesAroundTheText)
{
    // The pattern is anchored at both ends, so it also proves that "msg" is not printed, while 7
    // reaches the listeners. The wide text comes out as UTF-8: U+20AC becomes E2 82 AC.
    EXPECT_EXIT({
        auto a = Listen("a");
        auto b = Listen("b");
        Platform::AbnormalExit(L"caf\u00e9 \u20ac", L"msg", 7);
    }, testing::ExitedWithCode(Platform::FatalExitCode),
       "^\\[a stage 0 value 7\\]\\[b stage 0 value 7\\]\n\nAborted! [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} "
       "[0-9]{2}:[0-9]{2}:[0-9]{2}\ncaf\xC3\xA9 \xE2\x82\xAC\n"
       "\\[a stage 1 value 7\\]\\[b stage 1 value 7\\]$");
}

TEST(FatalExitDeathTest, EmptyTextAndRecursiveExit)
{
    EXPECT_EXIT(Platform::AbnormalExit(L"", L"", 0), testing::ExitedWithCode(3),
                "^\n\nAborted! [^\n]+\n<no description>\n$");
    // An assertion in a stage-1 listener prints again, says "Recursive exit!" and ends
    // without another round of listeners.
    EXPECT_EXIT({
        auto h = Platform::SubscribeExit([](const Platform::ExitInformation& i) {
            std::cerr << "[stage " << i.stage << "]";
            if (i.stage == 1) ESS_HALT(L"second");
        });
        Platform::AbnormalExit(L"first", L"", 0);
    }, testing::ExitedWithCode(3),
       "^\\[stage 0\\]\n\nAborted! [^\n]+\nfirst\n\\[stage 1\\]\n\nAborted! [^\n]+\n"
       "Exception \n>>>\nsecond\n<<<\nESS::Assertion in thread [^\n]+\n"
       "(\\* Stack trace \\*\n([^\n]+\n)+\n)?\nRecursive exit!\n$");
}

TEST(FatalExitDeathTest, FailingStageZeroListenerDoesNotRecurse)
{
    EXPECT_EXIT({
        auto h = Platform::SubscribeExit([](const Platform::ExitInformation& i) {
            std::cerr << "[stage " << i.stage << "]";
            // Fails before "first" has been printed, so the assertion's text takes its place and
            // no stage-1 call follows.
            ESS_HALT(L"listener");
        });
        Platform::AbnormalExit(L"first", L"", 0);
    }, testing::ExitedWithCode(3),
       "^\\[stage 0\\]\n\nAborted! [^\n]+\nException \n>>>\nlistener\n<<<\n[^\n]+\n"
       "(\\* Stack trace \\*\n([^\n]+\n)+\n)?\nRecursive exit!\n$");
}
