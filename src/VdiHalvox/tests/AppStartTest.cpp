/*
 * Runs the program's start-up a single time for the whole test executable, with log capture
 * attached beforehand, and checks what it leaves behind: the environment, the banner, the Qt
 * message hook, the exception hook and the entry table. A test that provokes records first notes
 * the sink's record count and reads only from there on, so records of earlier tests do not disturb
 * it. The banner test reads from index 0, because the banner predates the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QLoggingCategory>
#include <QtGlobal>

#include "ESS/Exception.h"
#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/AppEntry.h"
#include "AppStart/AppStart.h"
#include "VdiHalvox/EngineEntry.h"

namespace {

// One start-up for the whole test program (the executable-name record exists once per
// process), with every record of the process log captured from the first one on.
class StartedProcess : public testing::Environment
{
public:
    static inline std::shared_ptr<KtLogV2::TestSupport::CapturingSink> sink;
    static inline std::unique_ptr<Utils::IVirtualDestroy> holder;

    void SetUp() override
    {
        sink = std::make_shared<KtLogV2::TestSupport::CapturingSink>();
        // Capture and levels go in before the start-up, which writes the banner; attached later,
        // the sink would miss it.
        KtLogV2::GetLogRoot().ChangeDirections(
            [](KtLogV2::LogDirections& d) { d.Add(KtLogV2::TestSupport::CaptureDirection(sink)); });
        KtLogV2::GetLogRoot().SetLevels("R = 0x1ff");
        ::setenv("QT_BEARER_POLL_TIMEOUT", "5000", 1);  // as a parent might pass it
        // Static, so the pointers stay valid after SetUp returns; the closing nullptr is not
        // counted in the 4 passed below.
        static char a0[] = "/opt/x/Halvox", a1[] = "Citrix", a2[] = "42", a3[] = "127.0.0.1:1";
        static char* argv[] = {a0, a1, a2, a3, nullptr};
        VdiHalvox::LinkEngineEntries();
        holder = AppStartWithAsyncDest(4, argv);
    }
    void TearDown() override { holder.reset(); }
};
// gtest takes ownership of the environment, so nothing here deletes it; static initialisation
// registers it before the tests run.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new StartedProcess);

// "<tag>|<path>|<message>" of the records since index `from`, for one node path.
std::vector<std::string> Lines(const std::string& path, size_t from = 0)
{
    std::vector<std::string> out;
    const auto& recs = StartedProcess::sink->records;
    // The path must match exactly, so records of child nodes stay out. A from equal to the record
    // count gives an empty vector.
    for (size_t i = from; i < recs.size(); ++i)
        if (recs[i].path == path) out.push_back(recs[i].tag + "|" + Utils::UnicodeToUtf8(recs[i].message));
    return out;
}

} // namespace

TEST(AppStart, EnvironmentAndBanner)
{
    // SetUp put 5000 there, so -1 shows that the start-up overwrites an inherited value.
    EXPECT_STREQ("-1", std::getenv("QT_BEARER_POLL_TIMEOUT"));
    const auto all = Lines("R.UtilsDebugLog");
    size_t i = 0;
    while (i < all.size() && all[i].find("|------------------------------------") == std::string::npos) ++i;
    // Without a rule line i ends at all.size() and this fails. i >= 1 covers the empty record
    // before the rule, i + 4 the last record read below.
    ASSERT_TRUE(i >= 1 && i + 4 < all.size());
    auto text = [&](size_t k) { return all[k].substr(all[k].find('|') + 1); };
    EXPECT_EQ("", text(i - 1));
    EXPECT_EQ("------------------------------------", text(i));
    EXPECT_EQ("", text(i + 1));
    EXPECT_EQ(" Started...", text(i + 2));
    // Starts one record before the rule, so banner[4] is all[i + 3], the arguments, and banner[5]
    // is all[i + 4], the closing empty record.
    const std::vector<std::string> banner(all.begin() + i - 1, all.end());
    const std::string args = banner[4].substr(banner[4].find('|') + 1);
    EXPECT_EQ(0u, args.find("ARGS:\n")) << args;
    EXPECT_NE(std::string::npos, args.find("127.0.0.1:1")) << args;
    EXPECT_NE(std::string::npos, args.find("Binary: ")) << args;
    EXPECT_EQ("|", banner[5].substr(banner[5].find('|')));
}

TEST(AppStart, QtMessagesBecomeRecordsOfTheirType)
{
    struct Case
    {
        QtMsgType type;
        const char* category;
        const char* file;
        int line;
        const char* function;
        std::string expected;
    };
    // The category appears in brackets unless it is "default" or empty, an absent file or function
    // drops out of the text after "@", and type 6, which Qt does not name, is logged as Info.
    const std::vector<Case> cases = {
        {QtWarningMsg, "default", "engine.cpp", 12, "void f()", "QtWarning|careful @ engine.cpp:12 void f()"},
        {QtCriticalMsg, "media", nullptr, 0, nullptr, "QtCritical|[media] careful"},
        {QtDebugMsg, "", nullptr, 0, "void g()", "QtDebug|careful @ void g()"},
        {QtInfoMsg, "default", "a.cpp", 3, nullptr, "QtInfo|careful @ a.cpp:3"},
        {QtMsgType(6), "default", nullptr, 0, nullptr, "Info|careful"},
    };
    for (const Case& c : cases) {
        const size_t from = StartedProcess::sink->records.size();
        QMessageLogContext ctx(c.file, c.line, c.function, c.category);
        Utils::QtMsgHandler::Msg msg{c.type, &ctx, QString("careful")};
        EXPECT_EQ(Utils::QtMsgHandler::Continue, QtMsgHook(msg));
        // Comparing the whole vector also fails on a second record for the same message.
        EXPECT_EQ(std::vector<std::string>{c.expected}, Lines("R.QtMsg", from)) << c.expected;
    }
}

TEST(AppStart, InstalledHookSeesQtWarnings)
{
    const size_t from = StartedProcess::sink->records.size();
    qWarning("a real warning");
    const auto lines = Lines("R.QtMsg", from);
    ASSERT_EQ(1u, lines.size());
    // Only the start is compared: whether Qt supplies file, line and function depends on how the
    // caller was built.
    EXPECT_EQ(0u, lines[0].find("QtWarning|a real warning")) << lines[0];
}

TEST(AppStart, ExceptionHookLogsTraceableExceptionsOnly)
{
    struct Quiet : ESS::Exception, ESS::INonTraceable
    {
        using ESS::Exception::Exception;
    };
    size_t from = StartedProcess::sink->records.size();
    try {
        ESS_THROW_MSG(ESS::Exception, L"loud one");
    } catch (const ESS::Exception&) {
    }
    // The catch block logs nothing, so this record comes from the hook alone.
    auto lines = Lines("R.ESS", from);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Error|")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("loud one"));

    from = StartedProcess::sink->records.size();
    try {
        ESS_THROW_MSG(Quiet, L"quiet one");
    } catch (const ESS::Exception&) {
    }
    EXPECT_TRUE(Lines("R.ESS", from).empty());
}

TEST(AppStart, EntryHelpListsTheEngineEntries)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, Utils::AppEntry::Run("entry_help", true));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("Use: application.exe /entry <item name> [item params]\n")) << out;
    // The line breaks and indent make the name fill its line, so "app" is not satisfied by
    // "application.exe" in the usage text.
    for (const char* name : {"app", "Halvox", "entry_help"})
        EXPECT_NE(std::string::npos, out.find(std::string("\n    ") + name + "\n")) << name << " in " << out;
}
