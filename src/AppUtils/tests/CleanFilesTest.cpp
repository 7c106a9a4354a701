/*
 * Runs CleanFiles on real files in a private folder and ParseCleanFilesRule on JSON texts.
 * MakeAged lays out files of known age, Rule sets the limits and Names reads back what survived,
 * so both the returned count and the folder contents can be compared. A refused rule or folder
 * gives -1 and leaves the files alone, while other results are the number of removals.
 */
#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "AppUtils/Core/CleanFiles.h"
#include "TestDirs.h"

namespace fs = boost::filesystem;
using namespace AppUtils;

namespace {

// Files named in order from newest to oldest, one minute apart.
void MakeAged(const TestDirs& dirs, const std::string& folder, const std::vector<std::string>& names,
              std::size_t size = 10)
{
    // The time is read once so that the ages differ by exact minutes: the first name is 60 seconds
    // old, the second 120, and so on.
    const std::time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto p = dirs.Write(folder + "/" + names[i], std::string(size, 'x'));
        fs::last_write_time(p, now - 60 * std::time_t(i + 1));
    }
}

// Lists direct entries by name, folders and links included. The set makes the result independent
// of the order in which the folder is read.
std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Zero for count or size means no limit. An empty mask selects all files and an empty skip pattern
// protects none.
CleanFilesRule Rule(const fs::path& path, int count, unsigned sizeMb, const char* mask = "", const char* skip = "")
{
    CleanFilesRule r;
    r.path = path.wstring();
    r.maxCount = count;
    r.maxSizeMb = sizeMb;
    r.mask = CleanFilesPattern(mask);
    r.skip = CleanFilesPattern(skip);
    return r;
}

} // namespace

TEST(CleanFiles, CountSizeMaskAndSkip)
{
    TestDirs dirs;
    const auto logs = dirs.Root() / "logs";
    MakeAged(dirs, "logs", {"a.log", "b.log", "c.log", "d.log", "e.log"});
    // Five files against a limit of three: the two oldest, d.log and e.log, go.
    EXPECT_EQ(CleanFiles(Rule(logs, 3, 0)), 2);
    EXPECT_EQ(Names(logs), (std::set<std::string>{"a.log", "b.log", "c.log"}));

    const auto big = dirs.Root() / "big";
    // One file of 600 KiB fits into 1 MB, but the second brings the sum to 1200 KiB, so it and the
    // older third are removed.
    MakeAged(dirs, "big", {"1.bin", "2.bin", "3.bin"}, 600 * 1024);
    EXPECT_EQ(CleanFiles(Rule(big, 0, 1)), 2);
    EXPECT_EQ(Names(big), (std::set<std::string>{"1.bin"}));

    // The current file is skipped even as the oldest; other extensions are not considered.
    const auto mixed = dirs.Root() / "mixed";
    // The mask ignores case, so new.LOG and old.log are the two candidates. With a count of one
    // the older is deleted.
    MakeAged(dirs, "mixed", {"new.LOG", "keep.txt", "old.log", "current.log"});
    EXPECT_EQ(CleanFiles(Rule(mixed, 1, 0, ".*\\.log", "current\\.log")), 1);
    EXPECT_EQ(Names(mixed), (std::set<std::string>{"new.LOG", "keep.txt", "current.log"}));

    // With both limits at zero nothing is deleted, however many files there are.
    EXPECT_EQ(CleanFiles(Rule(mixed, 0, 0)), 0);
    EXPECT_EQ(Names(mixed).size(), 3u);
    EXPECT_EQ(Rule(mixed, 0, 0, "m").ToString(),
              L"DirPath: " + mixed.wstring() + L"\nRemainFilesCnt: all\nMaxFilesSizeMb: no limit\nRxFileMask: m\nRxFileSkip: ");
}

TEST(CleanFiles, InvalidRulesAndFolders)
{
    TestDirs dirs;
    const auto p = dirs.Root() / "x";
    MakeAged(dirs, "x", {"a.log", "b.log"});
    // A pattern that does not compile refuses the whole rule, whether it is the mask or the skip
    // pattern.
    EXPECT_EQ(CleanFiles(Rule(p, 1, 0, "(")), -1);
    EXPECT_EQ(CleanFiles(Rule(p, 1, 0, "", "[")), -1);
    EXPECT_EQ(CleanFiles(Rule(dirs.Root() / "none", 1, 0)), -1);
    // A regular file in place of the folder is refused, as are an empty path and a negative count
    // below.
    EXPECT_EQ(CleanFiles(Rule(p / "a.log", 1, 0)), -1);
    EXPECT_EQ(CleanFiles(Rule("", 1, 0)), -1);
    EXPECT_EQ(CleanFiles(Rule(p, -1, 0)), -1);
    EXPECT_EQ(Names(p).size(), 2u);
}

TEST(CleanFiles, SubfoldersAndLinks)
{
    TestDirs dirs;
    const auto p = dirs.Root() / "tree";
    MakeAged(dirs, "tree", {"new.log"});
    MakeAged(dirs, "tree/sub", {"keep.txt", "inner.log"});
    // Set after the files are written, because creating them renews the folder's own time. One
    // hour makes it the oldest entry of the tree.
    fs::last_write_time(p / "sub", std::time(nullptr) - 3600);
    // Outside the tree, reached through a link: must survive.
    MakeAged(dirs, "outside", {"precious.log", "precious2.log"});
    fs::create_directory_symlink(dirs.Root() / "outside", p / "link");
    fs::create_symlink(dirs.Root() / "outside" / "precious.log", p / "file-link.log");

    // Count 1: the newest entry stays; "inner.log" goes, the non-empty "sub" stays.
    EXPECT_EQ(CleanFiles(Rule(p, 1, 0, "", "keep")), 1);
    EXPECT_FALSE(fs::exists(p / "sub" / "inner.log"));
    EXPECT_TRUE(fs::is_directory(p / "sub"));
    EXPECT_TRUE(fs::exists(dirs.Root() / "outside" / "precious.log"));
    EXPECT_TRUE(fs::exists(dirs.Root() / "outside" / "precious2.log"));
    // The links themselves stay too, not just the files behind them.
    EXPECT_TRUE(fs::is_symlink(p / "link"));
    EXPECT_TRUE(fs::is_symlink(p / "file-link.log"));
}

TEST(CleanFilesJson, Parsing)
{
    // The path is required and unknown keys are ignored. The largest int and the largest 32-bit
    // unsigned value are still accepted, and one more than either makes the rule invalid. The last
    // two fields are compared just for valid rules.
    struct Case
    {
        const wchar_t* json;
        bool valid;
        int count;
        unsigned size;
    } cases[] = {
        {L"", false, 0, 0},
        {L"not json", false, 0, 0},
        {L"{\"max_cnt\": 3}", false, 0, 0},
        {L"{\"path\": \"/p\"}", true, 0, 0},
        {L"{\"path\": \"/p\", \"max_cnt\": 3, \"max_size_mb\": 5, \"other\": 1}", true, 3, 5},
        {L"{\"path\": \"/p\", \"max_cnt\": 2147483647, \"max_size_mb\": 4294967295}", true, 2147483647, 4294967295u},
        // Out of range: ignored, never "delete everything".
        {L"{\"path\": \"/p\", \"max_cnt\": 4294967295}", false, 0, 0},
        {L"{\"path\": \"/p\", \"max_cnt\": 2147483648}", false, 0, 0},
        {L"{\"path\": \"/p\", \"max_size_mb\": 4294967296}", false, 0, 0},
        {L"{\"path\": \"/p\", \"max_cnt\": -1}", false, 0, 0},
        // Wrong kinds: ignored with a warning instead of an exception.
        {L"{\"path\": \"/p\", \"max_cnt\": \"3\"}", false, 0, 0},
        {L"{\"path\": \"/p\", \"max_cnt\": 1.5}", false, 0, 0},
        {L"[1, 2]", false, 0, 0},
        {L"\"text\"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // The texts are plain ASCII, so narrowing each wide character to char loses nothing.
        SCOPED_TRACE(testing::Message() << std::string(c.json, c.json + std::wcslen(c.json)));
        boost::optional<CleanFilesRule> rule;
        ASSERT_NO_THROW(rule = ParseCleanFilesRule(c.json));
        ASSERT_EQ(bool(rule), c.valid);
        // An invalid text gives an empty optional, which must not be dereferenced below.
        if (!rule) continue;
        EXPECT_EQ(rule->path, L"/p");
        EXPECT_EQ(rule->maxCount, c.count);
        EXPECT_EQ(rule->maxSizeMb, c.size);
    }
    // Four backslashes in the C++ literal are two in the JSON and one in the pattern, which
    // therefore matches a literal dot.
    auto rule = ParseCleanFilesRule(L"{\"path\": \"/p\", \"regexp_mask\": \"\\\\.LOG$\", \"regexp_skip\": \"keep\"}");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->mask.pattern(), "\\.LOG$");
    EXPECT_EQ(rule->mask.caseSensitivity(), Qt::CaseInsensitive);
    EXPECT_EQ(rule->skip.pattern(), "keep");
}

// A root that is a link (another user's folder may lead anywhere) is not followed: the
// files it points at stay.
TEST(CleanFiles, RootThatIsALinkIsRefused)
{
    TestDirs dirs;
    const auto target = dirs.Root() / "victim";
    MakeAged(dirs, "victim", {"a.crash", "b.crash", "c.crash"});
    const auto link = dirs.Root() / "CrashReports";
    fs::create_directory_symlink(target, link);
    // Had the link been followed, a limit of one would have removed two of the three files.
    EXPECT_EQ(CleanFiles(Rule(link, 1, 0)), -1);
    EXPECT_EQ(Names(target), (std::set<std::string>{"a.crash", "b.crash", "c.crash"}));
}
