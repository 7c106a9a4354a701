/*
 * Checks the hooks that QtMsgHandler puts into Qt's message output, and two helpers that turn byte
 * counts and strings into text. An object registers its hook for as long as it lives; a message
 * passes through the hooks in order of registration until one returns Stop. Tests send messages
 * with Warn or QMessageLogger and compare what the hooks recorded. The log is shared between
 * tests, so those that use it clear it first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QMessageLogger>

#include "Utils/Core/QtMsgHandler.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/ThreadsafeDeathTests.h"

namespace {

// Death tests re-execute the binary instead of forking a process that may hold threads.
using Utils::QtMsgHandler;

std::vector<std::string> g_log;

// The lambda holds its own copies of the tag and the result, so the hook stays valid after this
// function returns.
QtMsgHandler::Hook RecordingHook(const std::string& tag, QtMsgHandler::HookResult result)
{
    return [tag, result](const QtMsgHandler::Msg& m) {
        g_log.push_back(tag + ":" + m.m_text.toStdString());
        return result;
    };
}

// The text goes through "%s", so a percent sign in it is not taken as a format.
void Warn(const char* text) { QMessageLogger("main.cpp", 12, "void f()").warning("%s", text); }

int g_prevCount = 0;
// Qt accepts a plain function pointer here, with no room for captured state, hence the global
// counter.
void PrevHandler(QtMsgType, const QMessageLogContext&, const QString&) { ++g_prevCount; }

} // namespace

TEST(QtMsgHandler, HooksSeeMessagesInRegistrationOrder)
{
    g_log.clear();
    {
        // On the heap, so that it can be destroyed before b, out of the order in which they were
        // made.
        auto a = std::make_unique<QtMsgHandler>(RecordingHook("A", QtMsgHandler::Continue));
        QtMsgHandler b(RecordingHook("B", QtMsgHandler::Continue));
        Warn("1");
        {
            QtMsgHandler stopper(RecordingHook("S", QtMsgHandler::Stop));
            QtMsgHandler hidden(RecordingHook("H", QtMsgHandler::Continue));
            Warn("2");
        }
        a.reset();  // only its own hook goes
        Warn("3");
    }
    // Message 2 ends at S, so H does not see it. Both inner hooks and then A are gone before
    // message 3, which leaves B alone.
    EXPECT_EQ((std::vector<std::string>{"A:1", "B:1", "A:2", "B:2", "S:2", "B:3"}), g_log);
}

TEST(QtMsgHandler, HookMayTakeTheGlobalMutexAgain)
{
    g_log.clear();
    QtMsgHandler h([](const QtMsgHandler::Msg& m) {
        Utils::GlobalMutexGuard again;  // recursive: no self-deadlock
        g_log.push_back(m.m_text.toStdString());
        return QtMsgHandler::Continue;
    });
    Warn("x");
    EXPECT_EQ((std::vector<std::string>{"x"}), g_log);
}

TEST(QtMsgHandler, LocationAndCategory)
{
    // The hook writes to these by reference, so they are declared before it and outlive it.
    QString location, category;
    auto capture = [&](const QtMsgHandler::Msg& m) {
        location = m.Location();
        category = m.Category();
        return QtMsgHandler::Continue;
    };
    QtMsgHandler h(capture);
    struct Case { const char* file; int line; const char* function; const char* expected; };
    // A missing file drops the line number too, and the space appears when both parts are present.
    for (const Case& c : {Case{"main.cpp", 12, nullptr, "main.cpp:12"},
                          Case{nullptr, 0, "void g()", "void g()"},
                          Case{"a.cpp", 7, "void g()", "a.cpp:7 void g()"},
                          Case{nullptr, 0, nullptr, ""}}) {
        QMessageLogger(c.file, c.line, c.function).warning("x");
        EXPECT_EQ(QString(c.expected), location);
        EXPECT_EQ(QString("default"), category);
    }
}

// "before" reaches the old handler, "hooked" does not even though the hook returns Continue, and
// "after" reaches it again once the hook is gone. The counters live in the child process, so they
// are passed out through stderr.
TEST(QtMsgHandlerDeathTest, PreviousHandlerOnlyWithoutHooks)
{
    // Own process: the handler is installed once per process.
    EXPECT_EXIT({
        qInstallMessageHandler(&PrevHandler);
        Warn("before");
        const int before = g_prevCount;
        {
            QtMsgHandler h([](const QtMsgHandler::Msg&) { return QtMsgHandler::Continue; });
            Warn("hooked");
        }
        const int hooked = g_prevCount - before;
        Warn("after");
        std::fprintf(stderr, "prev %d hooked %d after %d\n", before, hooked, g_prevCount - before - hooked);
        std::exit(0);
    }, testing::ExitedWithCode(0), "prev 1 hooked 0 after 1");
}

TEST(QtMsgHandlerDeathTest, EmptyHookIsFatal)
{
    EXPECT_EXIT(QtMsgHandler h{QtMsgHandler::Hook()}, testing::ExitedWithCode(3), ::TestSupport::FatalText("pOwner && fn"));
}

TEST(QtTextFunctions, BytesToText)
{
    struct Case { qint64 count; int base; int precision; const char* expected; };
    // Below the base the count is printed without fraction or suffix. 1536 / 1024 gives 1.5K, and
    // 1234567 is divided by 1000 twice and rounded to 1.23M. 2^60 stays in P as 1024.0, since no
    // larger unit is used.
    for (const Case& c : {Case{500, 1024, 1, "500"}, Case{1023, 1024, 1, "1023"},
                          Case{1024, 1024, 1, "1.0K"}, Case{1536, 1024, 1, "1.5K"},
                          Case{1048576, 1024, 1, "1.0M"}, Case{qint64(1) << 60, 1024, 1, "1024.0P"},
                          Case{1234567, 1000, 2, "1.23M"}}) {
        EXPECT_EQ(QString(c.expected), Utils::BytesToText(c.count, c.base, c.precision, "%1%2")) << c.count;
    }
    // The pattern places the number at %1 and the unit letter at %2, so other text can surround
    // them.
    EXPECT_EQ(QString("2.0 KB"), Utils::BytesToText(2048, 1024, 1, "%1 %2B"));
}

TEST(QtTextFunctions, Cp1251)
{
    const QString text = QString::fromUtf8("A\xD0\x90\xD1\x8F");  // "A", Cyrillic A, small ya
    EXPECT_EQ(std::string("A\xC0\xFF"), Utils::QStringToCp1251(text, false));
    // With true the same two letters come out as 80 and EF, their codes in DOS code page 866.
    EXPECT_EQ(std::string("A\x80\xEF"), Utils::QStringToCp1251(text, true));
}
