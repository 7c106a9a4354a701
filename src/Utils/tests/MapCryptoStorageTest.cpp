/*
 * Checks a small name-and-value store that keeps its entries in a text file with scrambled values.
 * Hand-written files show what loading accepts, keeps or deletes; round trips show the format that
 * Save writes and that a new object reads back. Further tests cover entries the format cannot
 * hold, a save that fails halfway, a symbolic link at the file's path, and misuse that ends the
 * process. Each test works in its own temporary folder and reopens the path with a new object to
 * see what is really on disk.
 */
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Base/FatalExit.h"
#include "Utils/Core/MapCryptoStorage.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/FatalAssertion.h"

namespace {

using Utils::MapCryptoStorage;
namespace fs = boost::filesystem;

// XOR with the same key undoes itself, so this one call builds the stored form that loading turns
// back into plain text.
std::string Scrambled(const std::string& v) { return MapCryptoStorage::XorWithKey(v, MapCryptoStorage::ScrambleKey()); }

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// cannot pass for the expected 0600.
unsigned Mode(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Files as another program (or an older version) left them, and what loading makes of them.
TEST(MapCryptoStorage, LineParsingFixtures)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);
    const std::string x = Scrambled("x"), y = Scrambled("y"), b = Scrambled("b"), c = Scrambled("c");
    // loads says whether the file as a whole is accepted; entries are what a lenient load keeps,
    // even from a refused file. For a repeated name the first non-empty value stays and the file
    // counts as bad, but an empty first value may be replaced by a later line.
    const struct
    {
        const char* what;
        std::string content;
        bool loads;
        std::vector<std::pair<std::string, std::string>> entries;   // with eraseBadFile false
    } cases[] = {
        {"empty value", "Name=a###Val=\n", true, {{"a", ""}}},
        {"empty value, then set", "Name=a###Val=\nName=a###Val=" + x + "\n", true, {{"a", "x"}}},
        {"second value for a name", "Name=a###Val=" + x + "\nName=a###Val=" + y + "\n", false, {{"a", "x"}}},
        {"empty piece between separators", "Name=a######Val=" + b + "\n", true, {{"a", "b"}}},
        {"three pieces", "Name=a###Val=b###c\n", false, {}},
        {"text after the second '='", "Name=a=b###Val=" + c + "\n", true, {{"a", "c"}}},
        {"no separator", "Name=a Val=b\n", false, {}},
        {"empty name", "Name=###Val=" + x + "\n", false, {}},
        {"wrong key", "Nom=a###Val=" + x + "\n", false, {}},
        {"good lines before a bad one", "Name=a###Val=" + x + "\nbroken\nName=b###Val=" + y + "\n", false,
         {{"a", "x"}}},
        {"empty file", "", false, {}},
        {"CR LF lines", "Name=a###Val=" + x + "\r\nName=b###Val=" + y + "\r\n", true, {{"a", "x"}, {"b", "y"}}},
    };
    for (const auto& c : cases) {
        const std::string file = tmp / "s.txt";
        TestSupport::WriteFile(file, c.content);
        {
            // The lenient load has to come first, since the erasing one below may delete the file
            // that both read.
            MapCryptoStorage kept(file, false);
            EXPECT_TRUE(fs::exists(file)) << c.what;
            EXPECT_EQ(c.entries.empty(), kept.IsEmpty()) << c.what;
            for (const auto& [name, value] : c.entries) {
                EXPECT_TRUE(kept.FieldExist(name)) << c.what << ": " << name;
                EXPECT_EQ(value, kept.GetField(name)) << c.what << ": " << name;
            }
        }
        MapCryptoStorage erasing(file, true);
        EXPECT_EQ(c.loads, fs::exists(file)) << c.what << ": a bad file is deleted, a good one kept";
        // With erasing on, a bad line also costs the good ones before it: in "good lines before a
        // bad one" the lenient object keeps a, the erasing one ends up empty.
        EXPECT_EQ(!c.loads || c.entries.empty(), erasing.IsEmpty()) << c.what;
        // The file may be gone already; remove then just returns false.
        fs::remove(file);
    }
}

TEST(MapCryptoStorage, MissingPathOrFolderLeavesEverythingAlone)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);
    fs::create_directory(tmp / "dir");
    // Erasing is switched on for both, so the folder would be at risk if it were treated as a bad
    // file.
    MapCryptoStorage missing(tmp / "none.txt", true), folder(tmp / "dir", true);
    EXPECT_TRUE(missing.IsEmpty());
    EXPECT_TRUE(folder.IsEmpty());
    // Reading a field of an empty store is allowed and gives "", whereas FieldExist on an empty
    // store is fatal.
    EXPECT_EQ("", missing.GetField("a")) << "no assertion for an empty map";
    EXPECT_TRUE(fs::is_directory(tmp / "dir"));
}

TEST(MapCryptoStorage, RoundTripsAndTheFileFormat)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);
    const std::string file = tmp / "s.txt";
    // The names are deliberately out of order, and one contains ':' and '/', which the format has
    // to carry.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"x", "hello"},
        {"https://storage.example.com/a", "1234"},
        {"empty", ""},
        {"long", "a value longer than the key itself, with spaces"},
        {"B name", "968768"},
    };
    {
        MapCryptoStorage s(file, true);
        for (const auto& [n, v] : entries) s.SetField(n, v);
        EXPECT_EQ("hello", s.GetField("x"));
        // An unknown name reads the same as a stored empty value.
        EXPECT_EQ("", s.GetField("unknown"));
        s.Save();
    }
    EXPECT_EQ(0600u, Mode(file));
    const std::string text = TestSupport::ReadFile(file);
    // Ascending names, one line each; "hello" scrambled with the first five key letters.
    const std::string key = MapCryptoStorage::ScrambleKey();
    std::string hello = "hello";
    for (size_t i = 0; i < hello.size(); ++i) hello[i] = char(hello[i] ^ key[i]);
    // Names sort by byte value, so the capital B (0x42) comes before every lower-case name.
    EXPECT_EQ(0u, text.find("Name=B name###Val=")) << text;
    EXPECT_NE(std::string::npos, text.find("\nName=x###Val=" + hello + "\n")) << text;
    // The plain value must not appear anywhere in the file.
    EXPECT_EQ(std::string::npos, text.find("hello"));

    MapCryptoStorage back(file, true);
    for (const auto& [n, v] : entries) EXPECT_EQ(v, back.GetField(n)) << n;

    // A later Save replaces the file as a whole.
    back.SetField("x", "bye");
    back.Save();
    EXPECT_EQ("bye", MapCryptoStorage(file, true).GetField("x"));
}

// Scrambling can produce a line feed, "=" or "#": such an entry is refused instead of
// being corrupted silently by the next load.
TEST(MapCryptoStorage, RefusesWhatTheFormatCannotCarry)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);
    MapCryptoStorage s(tmp / "s.txt", true);
    const std::string key = MapCryptoStorage::ScrambleKey();
    // Since (c ^ k) ^ k = c, a one-letter value made this way scrambles into exactly the wanted
    // character, whatever the first key letter is.
    const std::string toNewline(1, char('\n' ^ key[0])), toEquals(1, char('=' ^ key[0])),
        toHash(1, char('#' ^ key[0]));
    // Names go into the file unscrambled, so special characters in them are a problem as they
    // stand; values matter only in their scrambled form.
    const struct { const char* what; std::string name, value; } bad[] = {
        {"value scrambled into a line feed", "n", toNewline},
        {"value scrambled into '='", "n", toEquals},
        {"value scrambled into '#'", "n", toHash},
        {"non-ASCII value", "n", "Привет"},
        {"name with '='", "a=b", "1"},
        {"name with '#'", "a#b", "1"},
        {"name with a line break", "a\nb", "1"},
        {"non-ASCII name", "имя", "1"},
        {"empty name", "", "1"},
    };
    for (const auto& c : bad) {
        try {
            s.SetField(c.name, c.value);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const MapCryptoStorage::FormatError& e) {
            // The error has to name the entry in quotes, so that the caller can tell which one was
            // refused.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("'" + c.name + "'")) << c.what << ": " << e.what();
        }
    }
    EXPECT_TRUE(s.IsEmpty()) << "nothing refused was stored";
}

TEST(MapCryptoStorage, FailedSaveKeepsTheOldFile)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);
    const std::string file = tmp / "s.txt";
    {
        MapCryptoStorage s(file, true);
        s.SetField("a", "1234");
        s.Save();
    }
    const std::string before = TestSupport::ReadFile(file);
    // The new file cannot be written completely (a full disk, here a file size limit).
    auto saveUnderSizeLimit = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // process, which gives Save the chance to report it.
        rlimit small{};
        // Ten spare bytes cannot hold the 200-letter value set below. Lowering the hard limit
        // cannot be undone by an ordinary process, so this must run in a child.
        small.rlim_cur = small.rlim_max = before.size() + 10;
        ::setrlimit(RLIMIT_FSIZE, &small);
        MapCryptoStorage s(file, true);
        s.SetField("a", std::string(200, 'x'));
        try {
            s.Save();
        } catch (const MapCryptoStorage::SaveError&) {
            // The exit code carries the result to the parent: 0 for a reported failure with the
            // old content intact, 2 for a changed file, and 1 below if Save returned normally.
            std::_Exit(TestSupport::ReadFile(file) == before ? 0 : 2);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(saveUnderSizeLimit(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(before, TestSupport::ReadFile(file));
    // The one entry left is s.txt, so the partly written replacement was cleaned up.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator())) << "no leftovers";
}

TEST(MapCryptoStorage, SaveReplacesAPlantedLinkInsteadOfFollowingIt)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);
    TestSupport::WriteFile(tmp / "target", "precious");
    ::symlink((tmp / "target").c_str(), (tmp / "s.txt").c_str());
    // The link leads to text in a bad format, which an erasing load would delete; false leaves the
    // link in place for Save to meet.
    MapCryptoStorage s(tmp / "s.txt", false);
    s.SetField("a", "1234");
    s.Save();
    EXPECT_EQ("precious", TestSupport::ReadFile(tmp / "target"));
    // The path itself now holds a regular file, and the former target was not written to.
    EXPECT_FALSE(fs::is_symlink(tmp / "s.txt"));
    EXPECT_EQ("1234", MapCryptoStorage(tmp / "s.txt", true).GetField("a"));
}

TEST(MapCryptoStorageDeathTest, Misuse)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);
    MapCryptoStorage s(tmp / "s.txt", true);
    // Each statement runs in a child process, so s stays empty in the parent and every check
    // starts from the same state.
    EXPECT_EXIT(s.FieldExist("a"), testing::ExitedWithCode(Platform::FatalExitCode),
                ::TestSupport::FatalAssertion("!IsEmpty()", "MapCryptoStorage.cpp", "FieldExist"));
    EXPECT_EXIT(s.Save(), testing::ExitedWithCode(Platform::FatalExitCode), "!m_ids.empty\\(\\)");
    // A name with the full separator is a programming error and ends the process, while a single
    // '#' only throws FormatError.
    EXPECT_EXIT(s.SetField("a###b", "1"), testing::ExitedWithCode(Platform::FatalExitCode),
                "name.find\\(g_valSeparator\\) == std::string::npos");
    // Nothing was ever saved, so there is no file to erase, and that is fatal too.
    EXPECT_EXIT(s.Erase(), testing::ExitedWithCode(Platform::FatalExitCode), "boost::filesystem::remove");
}

TEST(MapCryptoStorage, SelfTestEntryInThePrivateTemporaryFolder)
{
    TestSupport::TempDir tmp(TestSupport::TempDir::AsTmpDir);   // sets TMPDIR
    // The file is looked up under tmp because the temporary folder was redirected there
    // beforehand.
    EXPECT_EQ(0, Utils::StorageTest({}));
    EXPECT_TRUE(fs::exists(tmp / "InstStorage.txt"));
    EXPECT_EQ(0600u, Mode(tmp / "InstStorage.txt"));
}

} // namespace
