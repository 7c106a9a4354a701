/*
 * Checks reading and writing a string list as a text file: how bytes split into lines, how the
 * named codec is applied and how failures are reported. Each test puts exact bytes into its own
 * temporary folder, loads them and compares the list with plain Qt strings, while saving is
 * checked both by loading again and by the raw bytes.
 */
#include <gtest/gtest.h>

#include <QTextCodec>

#include "TestSupport/TempDir.h"
#include "Utils/Core/StringList.h"

using namespace TestSupport;

namespace {

// Catches nothing but IoError, so another exception fails the calling test; a load that succeeds
// gives a text that matches none of the expected messages.
std::wstring IoErrorText(Utils::StringList& list, const std::string& path, const char* codec)
{
    try
    {
        list.LoadFromFile(QString::fromStdString(path), codec);
    }
    catch (const Utils::IStoragable::IoError& e)
    {
        return e.Message();
    }
    return L"no error";
}

} // namespace

TEST(StringList, LoadKeepsEveryLine)
{
    TempDir tmp;
    struct Case { std::string bytes; QStringList lines; };
    // A break ends a line instead of separating two, so "\n\n" gives two empty lines, not three,
    // and an empty file gives none.
    const Case cases[] = {
        {"", {}},
        {"a\nb", {"a", "b"}},          // last line without a break
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"\n\n", {"", ""}},
    };
    for (const auto& c : cases)
    {
        WriteFile(tmp / "f.txt", c.bytes);
        Utils::StringList list;
        list.LoadFromFile(QString::fromStdString(tmp / "f.txt"), "UTF-8");
        EXPECT_EQ(c.lines, static_cast<QStringList&>(list)) << c.bytes;
    }
}

TEST(StringList, SaveAndLoadRoundTrip)
{
    TempDir tmp;
    const QString path = QString::fromStdString(tmp / "f.txt");
    // The old file is longer than the new text, so a save that did not cut it would leave a tail
    // for the load to find.
    WriteFile(tmp / "f.txt", "old content that is longer than the new one\n");
    Utils::StringList out{"first", QString::fromUtf8("вторая строка")};
    out.SaveToFile(path, "UTF-8");
    Utils::StringList in;
    in.LoadFromFile(path, "UTF-8");
    EXPECT_EQ(static_cast<QStringList&>(out), static_cast<QStringList&>(in));

    out.SaveToFile(path, "Windows-1251");
    EXPECT_EQ(std::string("first\n\xE2\xF2\xEE\xF0\xE0\xFF \xF1\xF2\xF0\xEE\xEA\xE0\n"), ReadFile(tmp / "f.txt"));
}

TEST(StringList, Windows1251FilesThatAreUtf8AreReadAsUtf8)
{
    TempDir tmp;
    const QString cyr = QString::fromUtf8("Привет");
    struct Case { std::string bytes; QString line; };
    // The named codec is a fallback: 0xCF 0xF0 cannot start valid UTF-8, so the first case is read
    // as Windows-1251, while the valid UTF-8 cases ignore the request.
    const Case cases[] = {
        {"\xCF\xF0\xE8\xE2\xE5\xF2", cyr},   // Windows-1251 bytes
        {"Привет", cyr},                     // valid UTF-8
        {"\xEF\xBB\xBFПривет", cyr},         // UTF-8 with a byte-order mark
        {"plain", "plain"},
    };
    for (const auto& c : cases)
    {
        WriteFile(tmp / "c.ini", c.bytes);
        Utils::StringList list;
        list.LoadFromFile(QString::fromStdString(tmp / "c.ini"), "Windows-1251");
        ASSERT_EQ(1, list.size());
        EXPECT_EQ(c.line, list[0]);
    }
}

TEST(StringList, LoadErrorsLeaveTheListAlone)
{
    TempDir tmp;
    Utils::StringList list{"kept"};
    EXPECT_EQ(QString::fromStdString(tmp.Path().string()).toStdWString() + L" - isn`t a file",
              IoErrorText(list, tmp.Path().string(), "UTF-8"));
    EXPECT_EQ(QString::fromStdString(tmp / "none").toStdWString() + L" - isn`t a file",
              IoErrorText(list, tmp / "none", "UTF-8"));
    // A resource path skips the regular-file test and fails at the open.
    EXPECT_EQ(L":/none.txt - can`t open", IoErrorText(list, ":/none.txt", "UTF-8"));
    // One list went through all three failed loads, so a load that cleared it before opening the
    // file would show here.
    EXPECT_EQ(QStringList{"kept"}, static_cast<QStringList&>(list));

    EXPECT_THROW(list.SaveToFile(QString::fromStdString(tmp / "no/such/f.txt"), "UTF-8"),
                 Utils::IStoragable::IoError);
}
