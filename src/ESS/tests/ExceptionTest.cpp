/*
 * Checks how ESS exceptions build their text, pass the hooks and reach the catcher, and how a
 * failed assertion ends the process. The local hook classes register on construction and leave on
 * destruction, so the scope of a hook object decides which raises it sees. Fatal paths run as
 * death tests: the child must exit with code 3, and its stderr must match a pattern, often put
 * together from g_aborted, the expected message and g_assertionTail. Hooks and thread names are
 * process-wide, so a test that changes them must put them back before it ends.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/assert.hpp>
#include <boost/function.hpp>
#include <boost/lexical_cast.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/ExceptionHook.h"
#include "Platform/Base/FatalExit.h"
#include "Platform/Base/ThreadId.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/ExceptionInfo.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/ThreadNames.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"

namespace {

// Stand-in for the application's hook: logs the full text of every traceable exception.
class AppExceptionHookStandIn : public ESS::ExceptionHook
{
public:
    std::vector<std::wstring> log;
    void Hook(const ESS::BaseException* pE) override
    {
        ESS_ASSERT(pE != 0);
        // INonTraceable is not a base of BaseException, so this is a cross-cast that looks at the
        // run-time type of the raised object.
        if (dynamic_cast<const ESS::INonTraceable*>(pE)) return;
        // The text must be taken now: pE points to the local copy inside ESS::Throw, which is gone
        // once the exception has left it.
        log.push_back(pE->FullText());
    }
};

// Records its name (and the message) to a shared list, then does what it is told.
class RecordingHook : public ESS::ExceptionHook
{
public:
    // Break and Rethrow throw the two markers that steer the walk. ThrowStd and ThrowInt reach the
    // two fatal branches of HooksList::Call, with and without a what() text to report.
    enum Action { None, Break, Rethrow, ThrowStd, ThrowInt, Print };
    RecordingHook(std::vector<std::string>& calls, std::string name, Action action = None)
        : m_calls(calls), m_name(std::move(name)), m_action(action) {}

    void Hook(const ESS::BaseException* pE) override
    {
        // Recorded before acting, so a hook that throws still leaves its entry, such as
        // "break:e2".
        m_calls.push_back(m_name + ":" + Utils::UnicodeToUtf8(pE->Message()));
        switch (m_action) {
        case Break: throw ESS::BreakHookChain();
        case Rethrow: throw ESS::HookRethrow();
        case ThrowStd: throw std::runtime_error("hook failed");
        case ThrowInt: throw 5;
        // Goes to stderr because a death test runs in a child process: its matcher sees that
        // output, while entries in m_calls are lost with the child.
        case Print: std::cerr << "[" << m_name << "]"; break;
        case None: break;
        }
    }

private:
    // Held by reference, so the list must be declared before the hook and outlive it.
    std::vector<std::string>& m_calls;
    std::string m_name;
    Action m_action;
};

struct Payload : ESS::IAttachment
{
    explicit Payload(std::string v) : value(std::move(v)) {}
    // The exception that asked for the clone keeps it in a unique_ptr and deletes it.
    IAttachment* Clone() const override { return new Payload(value); }
    std::string value;
};

// Serves as the tag of InternalException, and as a type in an unnamed namespace for the
// CleanTypeName test.
struct TagA {};

// Start of every fatal stderr text (the local time is checked for its shape).
const std::string g_aborted = "^\n\nAborted! [0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
                              "-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n";
// The assertion's type, thread, location and (once traces are captured) the trace.
const std::string g_assertionTail = "ESS::Assertion in thread [^\n]+ @ [^\n]+:[0-9]+ in [^\n]+"
                                    "(\n\\* Stack trace \\*\n.*)?\n$";

} // namespace

TEST(EssException, FullTextPieces)
{
    ESS::Exception e(L"boom \u00e9", ESS::CppLocation("f.cpp", "void F()", 12));
    // The expected thread text is read at run time, since the id, and perhaps a name, differ from
    // run to run.
    const std::wstring thread = Utils::Utf8ToUnicode(ESS::CurrentThreadText());
    EXPECT_EQ(L"Exception \n>>>\nboom \u00e9\n<<<\nESS::Exception in thread " + thread +
              L" @ f.cpp:12 in void F()", e.FullText());
    EXPECT_EQ(Utils::UnicodeToUtf8(e.FullText()), e.what());

    // No message, no file: neither block appears; a null function leaves " in " alone.
    EXPECT_EQ(L"Exception ESS::TutException in thread " + thread,
              ESS::TutException(L"", ESS::CppLocation()).FullText());
    EXPECT_EQ(L"Exception ESS::BaseExceptionT<long> in thread " + thread + L" @ g.cpp:3 in ",
              ESS::BaseExceptionT<long>(L"", ESS::CppLocation("g.cpp", nullptr, 3), 5L).FullText());

    // The trace joins the text, and a what() computed before is recomputed.
    ESS::Exception t(L"m", ESS::CppLocation());
    // Copied into a string because what() returns a pointer into a cache that SetStackTrace makes
    // out of date.
    std::string before = t.what();
    t.SetStackTrace("#0 frame");
    EXPECT_EQ(before + "\n* Stack trace *\n#0 frame", t.what());
}

// Covers both forms of the thread text, the bare id and "name (id)", on the calling thread.
TEST(EssException, ThreadTextUsesRegisteredName)
{
    const Platform::ThreadId id = Platform::CurrentThreadId();
    auto& names = Utils::ThreadNames::Instance();
    // The thread may already have a name. It is taken away first so that the unnamed form can be
    // checked, and is registered again at the end.
    const std::string old = names.GetName(id);
    if (!old.empty()) names.Unregister(id);
    EXPECT_EQ(std::to_string(id), ESS::CurrentThreadText());
    names.Register(id, "Worker");
    EXPECT_EQ("Worker (" + std::to_string(id) + ")", ESS::CurrentThreadText());
    names.Unregister(id);
    if (!old.empty()) names.Register(id, old);
}

TEST(EssException, AttachmentsAreDeepCopies)
{
    Payload p("data");
    // On the heap so that the original can be destroyed before its copy is read.
    auto* a = new ESS::Exception(L"x", ESS_HERE, &p);
    ESS::Exception b(*a);
    EXPECT_NE(&p, a->Attachment());
    EXPECT_NE(a->Attachment(), b.Attachment());
    delete a;
    // Read after the original is gone: if the copy shared the attachment instead of cloning it,
    // this would touch freed memory.
    EXPECT_EQ("data", static_cast<const Payload*>(b.Attachment())->value);
}

TEST(EssHooks, OrderBreakAndRethrow)
{
    std::vector<std::string> calls;
    // Stays registered for the whole test, so its absence from a later list shows that the walk
    // stopped before it.
    RecordingHook oldest(calls, "old");
    {
        RecordingHook newer(calls, "new");
        EXPECT_THROW(ESS_THROW_MSG(ESS::Exception, L"e1"), ESS::Exception);
        // The newest hook comes first because HooksList::Add puts it at the front of the list.
        EXPECT_EQ((std::vector<std::string>{"new:e1", "old:e1"}), calls);
    }
    calls.clear();
    {
        RecordingHook breaker(calls, "break", RecordingHook::Break);
        EXPECT_THROW(ESS::ThrowTutException(L"e2", ESS_HERE), ESS::TutException);
        EXPECT_EQ((std::vector<std::string>{"break:e2"}), calls);
    }
    calls.clear();
    {
        RecordingHook rethrow(calls, "rethrow", RecordingHook::Rethrow);
        // The marker leaves ProcessHook before Throw reaches its own throw statement, so the
        // caller sees HookRethrow and no exception of the raised type.
        EXPECT_THROW(ESS::ThrowException(ESS_HERE, L"e3"), ESS::HookRethrow);
        // A failed assertion is left by the marker too, and the process goes on.
        EXPECT_THROW(ESS_ASSERT(1 == 2), ESS::HookRethrow);
        // "old" appears for neither raise: a rethrowing hook also ends the walk.
        EXPECT_EQ((std::vector<std::string>{"rethrow:e3", "rethrow:1 == 2"}), calls);
    }
    // The ESS mutex was released on the way out: another thread can raise.
    std::thread t([] { EXPECT_THROW(ESS_THROW_MSG(ESS::Exception, L"t"), ESS::Exception); });
    // The rethrowing hook is gone by now, so the ordinary exception arrives. The oldest hook is
    // still active and adds to calls from that thread, so the join must come before calls is
    // destroyed. Had the mutex stayed locked, the test would hang here.
    t.join();
}

TEST(EssHooks, RaisedExceptionCarriesTraceAndAppHookLogsIt)
{
    AppExceptionHookStandIn app;
    try {
        ESS_THROW_MSG(ESS::Exception, L"logged");
        FAIL();
    } catch (const ESS::Exception& e) {
        ASSERT_EQ(1u, app.log.size());
        // The hook saw Throw's local copy and the catch clause holds a further copy. Equal texts
        // show that the trace went along with it.
        EXPECT_EQ(e.FullText(), app.log[0]);
    }
    // Not traceable: not logged, still thrown.
    EXPECT_THROW(ESS_THROW_MSG(ESS::InternalException<TagA>, L"quiet"), ESS::InternalException<TagA>);
    EXPECT_EQ(1u, app.log.size());
    // Thrown plainly: no hook, no trace.
    try {
        // The macro uses a bare throw instead of ESS::Throw, so neither CaptureStackTrace nor
        // ProcessHook runs.
        ESS_THROW_NO_RETURN;
    } catch (const ESS::NoReturnException& e) {
        EXPECT_EQ(L"No return!", e.Message());
        EXPECT_TRUE(e.StackTrace().empty());
    }
    EXPECT_EQ(1u, app.log.size());
}

// What a death test's matcher takes for the report of a failed assertion: the whole
// line of the message, and for FatalAssertion also the file and the function.
TEST(FatalMatchers, WholeMessageLinesFileAndFunction)
{
    // The sample has a message of two lines, a templated function signature and a trace line that
    // repeats part of the message, so a plain search of the text would accept too much.
    const std::string err = "\n\nAborted! 2026-Dec-15 10:00:00\nException \n>>>\nm_p != 0\nsecond line 42\n<<<\n"
                            "ESS::Assertion in thread 7 main @ /src/Utils/Core/Mutexed.h:27 in "
                            "T* Utils::Mutexed<T>::Get() [with T = int]\n* Stack trace *\n#0 p != 0 in frame\n";
    struct Case {
        testing::Matcher<const std::string&> m;
        bool matches;
    };
    // FatalText takes a pattern that must cover whole lines between the >>> and <<< marks.
    // FatalAssertion needs the complete message, whole trailing parts of the path
    // ("Core/Mutexed.h" but not "exed.h") and the bare function name without return type or class.
    const Case cases[] = {
        {::TestSupport::FatalText("m_p != 0"), true},
        {::TestSupport::FatalText("p != 0"), false},  // part of a line, or a stack frame
        {::TestSupport::FatalText("second line [0-9]+"), true},
        {::TestSupport::FatalText("second line"), false},
        {::TestSupport::FatalText("m_p != 0\nsecond line 42"), true},
        {::TestSupport::FatalText("Aborted!.*"), false},  // outside the message
        {::TestSupport::FatalAssertion("m_p != 0\nsecond line 42", "Mutexed.h", "Get"), true},
        {::TestSupport::FatalAssertion("m_p != 0\nsecond line 42", "Core/Mutexed.h", "Get"), true},
        {::TestSupport::FatalAssertion("m_p != 0", "Mutexed.h", "Get"), false},  // not the whole message
        {::TestSupport::FatalAssertion("m_p != 0\nsecond line 42", "exed.h", "Get"), false},
        {::TestSupport::FatalAssertion("m_p != 0\nsecond line 42", "Mutexed.h", "et"), false},
        {::TestSupport::FatalAssertion("m_p != 0\nsecond line 42", "Mutexed.h", "Set"), false},
    };
    // The row number and the matcher's description are printed, because a failure would otherwise
    // not tell which case it came from.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].matches, cases[i].m.Matches(err))
            << i << ": " << testing::DescribeMatcher<const std::string&>(cases[i].m);
}

TEST(EssHooksDeathTest, RegistrationMisuseIsFatal)
{
    std::vector<std::string> calls;
    RecordingHook h(calls, "h");
    // The constructor has already registered h, so this second registration finds it in the list.
    // It happens in the child, and the parent's list stays as it was.
    EXPECT_EXIT(ESS::RegisterHook(&h), testing::ExitedWithCode(3), ::TestSupport::FatalText("p == m_list.end\\(\\)"));
    // The first call removes h and succeeds; the second no longer finds it and fails.
    EXPECT_EXIT({ ESS::UnregisterHook(&h); ESS::UnregisterHook(&h); }, testing::ExitedWithCode(3),
                ::TestSupport::FatalText("p != m_list.end\\(\\)"));
    EXPECT_EXIT(ESS::RegisterHook(nullptr), testing::ExitedWithCode(3), ::TestSupport::FatalText("^pHook$"));
}

TEST(EssAssertDeathTest, ExactStderrShapeAndHookOrder)
{
    // Expected order: hooks B and A, exit stage 0, the report, exit stage 1. The pattern pieces
    // carry their own anchors, so they are trimmed to fit in the middle: substr(1) drops the
    // leading ^ of g_aborted, and size() - 2 drops the final newline and $ of g_assertionTail,
    // which are added again around the last marker.
    EXPECT_EXIT({
        std::vector<std::string> calls;
        RecordingHook a(calls, "A", RecordingHook::Print);
        RecordingHook b(calls, "B", RecordingHook::Print);
        auto h = Platform::SubscribeExit([](const Platform::ExitInformation& i) {
            std::cerr << "[exit " << i.stage << "]";
        });
        ESS_ASSERT(1 == 2);
    }, testing::ExitedWithCode(3),
       "^\\[B\\]\\[A\\]\\[exit 0\\]" + g_aborted.substr(1) + "Exception \n>>>\n1 == 2\n<<<\n" +
       g_assertionTail.substr(0, g_assertionTail.size() - 2) + "\n\\[exit 1\\]$");

    // Without hooks: the same output, and no hook is called.
    EXPECT_EXIT({
        std::vector<std::string> calls;
        RecordingHook a(calls, "A", RecordingHook::Print);
        ESS::FailAssertion(L"quiet", ESS_HERE, false);
    }, testing::ExitedWithCode(3), g_aborted + "Exception \n>>>\nquiet\n<<<\n" + g_assertionTail);

    // UTF-8 on stderr.
    EXPECT_EXIT(ESS_HALT(L"\u0416\u00e9"), testing::ExitedWithCode(3),
                g_aborted + "Exception \n>>>\n\xD0\x96\xC3\xA9\n<<<\n" + g_assertionTail);
}

// In both cases N prints and T throws, which leads to HooksList::Abort. Its assertion walks the
// hooks again, so N prints a second time and T throws a second time; Abort now finds g_inAbort set
// and fails without hooks. That gives [N][N] and one report. P is older than T and is never
// reached. With ThrowStd the what() text "hook failed" becomes a second message line; an int has
// none to add.
TEST(EssAssertDeathTest, ThrowingHooksAbort)
{
    // A hook failing on a raise: the abort assertion still passes the hooks once.
    EXPECT_EXIT({
        std::vector<std::string> calls;
        RecordingHook printer(calls, "P", RecordingHook::Print);
        RecordingHook thrower(calls, "T", RecordingHook::ThrowInt);
        RecordingHook newest(calls, "N", RecordingHook::Print);
        try { ESS_THROW_MSG(ESS::Exception, L"x"); } catch (...) {}
    }, testing::ExitedWithCode(3),
       "^\\[N\\]\\[N\\]" + g_aborted.substr(1) +
       "Exception \n>>>\nException in exception hook, aborted\n<<<\n" + g_assertionTail);

    // A hook that throws every time: the second failure ends without another walk.
    EXPECT_EXIT({
        std::vector<std::string> calls;
        RecordingHook thrower(calls, "T", RecordingHook::ThrowStd);
        RecordingHook newest(calls, "N", RecordingHook::Print);
        try { ESS_THROW_MSG(ESS::Exception, L"x"); } catch (...) {}
    }, testing::ExitedWithCode(3),
       "^\\[N\\]\\[N\\]" + g_aborted.substr(1) +
       "Exception \n>>>\nException in exception hook, aborted\nhook failed\n<<<\n" + g_assertionTail);
}

TEST(EssAssertDeathTest, HaltOnUnexpectedTexts)
{
    Utils::ExceptionInfo info(std::runtime_error("bad"));
    // The message is a heading, the info's text and a line break, which explains the blank line
    // before <<<.
    EXPECT_EXIT(ESS::HaltOnUnexpected(info, L"Platform::Thread"), testing::ExitedWithCode(3),
                g_aborted + "Exception \n>>>\nHalt on unexpected exception at location "
                "Platform::Thread\nException type 'std::runtime_error' info 'bad'\n\n<<<\n" +
                g_assertionTail);
    // An empty location drops the " at location" words, and an empty info adds no text, so only
    // the line breaks remain after the heading.
    EXPECT_EXIT(ESS::HaltOnUnexpected(Utils::ExceptionInfo(), L""), testing::ExitedWithCode(3),
                g_aborted + "Exception \n>>>\nHalt on unexpected exception\n\n\n<<<\n" +
                g_assertionTail);
}

TEST(EssBoostDeathTest, BoostFailuresAreFatalAssertions)
{
    // Calling an empty boost::function normally throws a catchable exception. Here it must end the
    // process, with the exception's type name as the message.
    EXPECT_EXIT({ boost::function<void()> f; f(); }, testing::ExitedWithCode(3),
                g_aborted + "Exception \n>>>\nboost::bad_function_call\n<<<\n" + g_assertionTail);
    EXPECT_EXIT(BOOST_ASSERT(2 < 1), testing::ExitedWithCode(3),
                g_aborted + "Exception \n>>>\n2 < 1\n<<<\n" + g_assertionTail);
    // The condition and the quoted text are joined with && into one expression, and that
    // expression is the message.
    EXPECT_EXIT(BOOST_ASSERT_MSG(false, "why"), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("^false && \"why\"$"));
}

// The counterpart of the death test above: a failed conversion is an ordinary error that callers
// can catch, so it must not end the process.
TEST(EssBoost, OtherBoostExceptionsAreThrown)
{
    EXPECT_THROW(boost::lexical_cast<int>("x"), boost::bad_lexical_cast);
}

TEST(EssTypeNames, CleanTypeName)
{
    struct Local {};
    // The standard strings get their short names instead of the full basic_string template.
    EXPECT_EQ("std::string", Platform::CleanTypeName(typeid(std::string).name()));
    EXPECT_EQ("std::wstring", Platform::CleanTypeName(typeid(std::wstring).name()));
    EXPECT_EQ("ESS::Exception", Platform::CleanTypeName(typeid(ESS::Exception).name()));
    // Blanks are removed from the readable name, so "unsigned int" loses its space, and so do the
    // unnamed namespace and the template arguments below.
    EXPECT_EQ("unsignedint", Platform::CleanTypeName(typeid(unsigned int).name()));
    EXPECT_EQ("(anonymousnamespace)::TagA", Platform::CleanTypeName(typeid(TagA).name()));
    EXPECT_EQ("std::vector<int,std::allocator<int>>",
              Platform::CleanTypeName(typeid(std::vector<int>).name()));
    // An empty name cannot be made readable and comes back as it was.
    EXPECT_EQ("", ESS::CleanTypeName(""));
}

// Sets one field at a time and clears it again, so each expected text shows what that field adds
// alone.
TEST(EssExceptionInfo, Texts)
{
    Utils::ExceptionInfo i;
    EXPECT_EQ(L"", i.ToString());
    i.context = L"ctx";
    // The separator follows the context even when nothing comes after it.
    EXPECT_EQ(L"ctx; ", i.ToString());
    i.context.clear();
    i.stackTrace = "#0 f";
    EXPECT_EQ(L"\n * stack trace * \n#0 f", i.ToString());
    i.stackTrace.clear();
    i.typeName = typeid(int).name();
    // A type without info, and below it info without a type, each get a bracketed placeholder for
    // the missing half.
    EXPECT_EQ(L"Exception type 'int' info [no info]", i.ToString());
    i.typeName.clear();
    i.info = L"only info";
    EXPECT_EQ(L"Exception type [no type information] info 'only info'", i.ToString());

    ESS::Exception e(L"m", ESS::CppLocation());
    Utils::ExceptionInfo fromEss(e);
    // For an ESS exception the info is the whole FullText, so the type name shows up twice in
    // ToString.
    EXPECT_EQ(e.FullText(), fromEss.info);
    EXPECT_EQ(L"Exception type 'ESS::Exception' info '" + e.FullText() + L"'", fromEss.ToString());
}

TEST(EssException, StackTraceDisablerRestoresFlag)
{
    EXPECT_FALSE(ESS::ExceptionStackTraceScopedDisabler::IsDisabled());
    {
        ESS::ExceptionStackTraceScopedDisabler outer;
        {
            ESS::ExceptionStackTraceScopedDisabler inner;
            EXPECT_TRUE(ESS::ExceptionStackTraceScopedDisabler::IsDisabled());
        }
        // The inner object puts back the value it found, which was true, instead of clearing the
        // flag; only the end of the outer one brings back false.
        EXPECT_TRUE(ESS::ExceptionStackTraceScopedDisabler::IsDisabled());
    }
    EXPECT_FALSE(ESS::ExceptionStackTraceScopedDisabler::IsDisabled());
}
