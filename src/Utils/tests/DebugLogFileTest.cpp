/*
 * Tests text output at three levels: a writer that puts encoded lines into a file, a formatter for
 * fixed times, and the process-wide debug log. The writer tests run in the test process and read a
 * file back once its writer is gone. The debug log tests write inside a death-test child, then
 * judge the file from the parent, so both processes must resolve the same default path inside the
 * fixture's folder. What a child holds only in memory comes back through its exit code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "TestSupport/TempDir.h"
#include "Utils/Core/DateTimeFormatter.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/TextFileWriter.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"

using namespace TestSupport;

using Utils::TextFileWriter;

namespace {
// The UTF-8 byte order mark, three bytes long; the tests below use that length to skip it.
const std::string Bom = "\xEF\xBB\xBF";

// Opens a writer just to see whether its constructor throws, and turns the outcome into text that
// a test can compare. Another exception type is not caught here and fails the calling test.
std::wstring ErrorOf(const std::string& path, const std::string& codec)
{
    try
    {
        TextFileWriter w(QString::fromStdString(path), false, true, false, codec);
    }
    catch (const TextFileWriter::Error& e)
    {
        return e.Message();
    }
    return L"no error";
}
} // namespace

TEST(TextFileWriter, ByteOrderMarkOnlyInNewFiles)
{
    TempDir tmp{TempDir::AsTmpDir};
    {
        // The writer has a scope of its own, so it is destroyed before the file is read back.
        TextFileWriter w(QString::fromStdString(tmp / "a.txt"), true, true, false, "UTF-8");
        EXPECT_TRUE(w.WriteLine("один"));
    }
    EXPECT_EQ(Bom + "один\n", ReadFile(tmp / "a.txt"));
    {
        // With the first flag true the old text stays and the new line follows it; with false, as
        // in the last block, the old text is dropped.
        TextFileWriter w(QString::fromStdString(tmp / "a.txt"), true, false, false, "UTF-8");
        w.WriteLine("two");
    }
    EXPECT_EQ(Bom + "один\ntwo\n", ReadFile(tmp / "a.txt"));
    {
        TextFileWriter w(QString::fromStdString(tmp / "a.txt"), false, false, false, "UTF-8");
        w.WriteLine("x");
    }
    EXPECT_EQ("x\n", ReadFile(tmp / "a.txt"));   // truncated, existed before: no mark
}

TEST(TextFileWriter, ErrorsAndTimePrefix)
{
    TempDir tmp{TempDir::AsTmpDir};
    EXPECT_EQ(L"Can't open file " + QString::fromStdString(tmp / "no/f.txt").toStdWString(),
              ErrorOf(tmp / "no/f.txt", "UTF-8"));
    // The folder exists here, so the codec name is what fails, not the opening of the file.
    EXPECT_EQ(L"Bad codec NoSuchCodec", ErrorOf(tmp / "b.txt", "NoSuchCodec"));

    {
        TextFileWriter w(QString::fromStdString(tmp / "t.txt"), false, true, true, "UTF-8");
        w.WriteLine("first");
        w.WriteLine("second");
    }
    // Drops the three bytes of the mark, which would otherwise stand before the first digit and
    // defeat the "^" of the pattern.
    const QString text = QString::fromStdString(ReadFile(tmp / "t.txt").substr(3));
    QRegularExpression re("^(\\d{1,2}\\.\\d\\d \\d\\d:\\d\\d:\\d\\d: first\n)"
                          "(\\d{1,2}\\.\\d\\d \\d\\d:\\d\\d:\\d\\d: second\n)$");
    EXPECT_TRUE(re.match(text).hasMatch()) << text.toStdString();
}

TEST(DateTimeFormatter, FullAndShortForms)
{
    using namespace boost::posix_time;
    const ptime t(boost::gregorian::date(2024, 3, 7), hours(14) + minutes(5) + seconds(9) + microseconds(123456));
    // The second constructor argument is the number of fraction digits: 123456 microseconds show
    // as .123. The short form leaves out the leading date and the final year.
    EXPECT_EQ(L"2024-03-07 14:05:09.123 03/07/2024", Utils::DateTimeFormatter(false, 3).Format(t));
    EXPECT_EQ(L"14:05:09.123 03/07", Utils::DateTimeFormatter(true, 3).Format(t));
}

// The debug log is process-wide and tried once: each case runs in a child process that
// starts from a fresh image (a forked child would inherit a log file that another test of
// this process opened), in the parent's private folder.
class DebugLogFileTest : public testing::Test
{
protected:
    // Must exist before the log path is used, because the default path is expected to lie inside
    // this folder.
    TempDir m_tmp{TempDir::AsTmpDirForFreshChild};
    std::string LogPath() const { return Utils::DebugLogFile::DefaultPath().string(); }
};

TEST_F(DebugLogFileTest, NameAndAppendRule)
{
    EXPECT_EQ((m_tmp.Path() / "debug_log_test_Utils.txt").string(), LogPath());
    // The child has to end through std::exit: a statement that simply returns makes EXPECT_EXIT
    // fail.
    EXPECT_EXIT(
        {
            Utils::DebugLogFile::Write(L"first", false);
            Utils::DebugLogFile::Write(std::string("second"), true);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::string fresh = ReadFile(LogPath());
    EXPECT_EQ(0u, fresh.find(Bom + "first\n")) << fresh;
    QRegularExpression re("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d\\d/\\d\\d/\\d{4}: second\n$");
    // Skips the mark and "first\n", 3 + 6 = 9 bytes, so that the pattern sees just the line
    // written with a time.
    EXPECT_TRUE(re.match(QString::fromStdString(fresh.substr(Bom.size() + 6))).hasMatch()) << fresh;
    struct stat st{};
    ASSERT_EQ(0, ::stat(LogPath().c_str(), &st));
    // The mask removes the file type bits from st_mode; what remains must be read and write for
    // the owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // An existing file is appended to, without a second mark.
    EXPECT_EXIT({ Utils::DebugLogFile::Write(L"third", false); std::exit(0); },
                testing::ExitedWithCode(0), "");
    EXPECT_EQ(fresh + "third\n", ReadFile(LogPath()));
}

TEST_F(DebugLogFileTest, RedirectGetsTheTextWithoutTime)
{
    // The collected text lives in the child's memory, so the child compares it itself and reports
    // through its exit code. The first call asks for a time, yet the redirect must get the bare
    // text.
    EXPECT_EXIT(
        {
            std::wstring got;
            Utils::DebugLogFile::SetRedirect([&](const std::wstring& t) { got += t + L"|"; });
            Utils::DebugLogFile::Write(L"text", true);
            Utils::DebugLogFile::Write(L"more", false);
            std::exit(got == L"text|more|" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(boost::filesystem::exists(LogPath()));
    EXPECT_EXIT(Utils::DebugLogFile::SetRedirect({}), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("fn", "DebugLogFile.cpp", "SetRedirect"));
}

TEST_F(DebugLogFileTest, RefusesLinksAndForeignFiles)
{
    const std::string target = m_tmp / "victim.txt";
    // The body runs again in the fresh child, up to its death test. Files are therefore prepared
    // by the parent alone; a second symlink or mkfifo on the same path would fail.
    const bool parent = !m_tmp.InFreshChild();
    if (parent) WriteFile(target, "precious");
    if (parent) ASSERT_EQ(0, ::symlink(target.c_str(), LogPath().c_str()));
    // Exit code 0 is expected although nothing may be written: a refused log file must not stop
    // the program. The unchanged target is the real check.
    EXPECT_EXIT({ Utils::DebugLogFile::Write(L"evil", false); std::exit(0); },
                testing::ExitedWithCode(0), "");
    EXPECT_EQ("precious", ReadFile(target));
    if (parent) ::unlink(LogPath().c_str());

    if (parent) ASSERT_EQ(0, ::mkfifo(LogPath().c_str(), 0600));   // must not block waiting for a reader
    EXPECT_EXIT({ Utils::DebugLogFile::Write(L"x", false); std::exit(0); },
                testing::ExitedWithCode(0), "");
    // Frees the log path for the next kind of file.
    if (parent) ::unlink(LogPath().c_str());

    // Giving a file to another user needs root, so the skip comes after the link and pipe cases,
    // which have already run by then.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    if (parent) WriteFile(LogPath(), "theirs");
    if (parent) ASSERT_EQ(0, ::chown(LogPath().c_str(), 65534, 65534));
    EXPECT_EXIT({ Utils::DebugLogFile::Write(L"x", false); std::exit(0); },
                testing::ExitedWithCode(0), "");
    EXPECT_EQ("theirs", ReadFile(LogPath()));
}
