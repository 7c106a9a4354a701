// Log files: naming and creation, scrambled files and their decoder, the start-up
// directions and the replay's diagnostics.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "KtLogV2/KtLogDefaultCfg.h"
#include "KtLogV2/KtLogRootV2.h"
#include "LogTestFiles.h"
#include "LogTestRoot.h"

namespace KtLogV2 {
namespace {

using TestSupport::ReadFile;
using TestSupport::TestDir;
using TestSupport::WriteFile;

// The UTF-8 byte-order mark, three bytes long; the size cap test relies on that length when it
// strips the mark with substr(3).
const std::string c_bom = "\xEF\xBB\xBF";

// Giving only a folder makes the device choose the file name itself, in the form
// "log_..._pid<pid>.log". The returned m_fileName is the only way to learn that name, so the later
// checks start from it.
TEST(KtLogFileOutput, GeneratedFileIsPrivateWithBomAndLfLines)
{
    TestDir dir;
    FileOutputRes res = CreateLogFileOutput(dir.W());
    const boost::filesystem::path path(res.m_fileName);
    EXPECT_EQ(path.parent_path(), dir.Path());
    const std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("log_", 0), 0u);
    EXPECT_NE(name.find("_pid" + std::to_string(::getpid()) + ".log"), std::string::npos) << name;
    EXPECT_EQ(res.m_device->Describe(), res.m_fileName);
    res.m_device->Write(L"first");
    res.m_device->Write(L"zweite Zeile ✓");
    // The device is still open while the file is read back, so this also requires each Write to
    // have reached the file without waiting for a close.
    EXPECT_EQ(ReadFile(path.string()), c_bom + "first\nzweite Zeile ✓\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KtLogFileOutput, GivenFileNameGetsThePidAndIsNeverFollowed)
{
    TestDir dir;
    // The pid is appended after the whole given name, extension included: "app.log" with pid 123
    // becomes "app.log_pid123". Both halves of this test have to prepare that final name, because
    // it is the one that gets opened.
    const std::string expected = dir / ("app.log_pid" + std::to_string(::getpid()));
    // An existing file of ours is truncated and written without a new byte-order mark.
    WriteFile(expected, "old contents\n");
    FileOutputRes res = CreateLogFileOutput((dir.Path() / "app.log").wstring());
    EXPECT_EQ(res.m_fileName, boost::filesystem::path(expected).wstring());
    res.m_device->Write(L"new");
    EXPECT_EQ(ReadFile(expected), "new\n");
    // Dropping the device ends its use of the old file before the same name is reused for the
    // link.
    res.m_device.reset();

    // A symbolic link planted at the name is refused, its target untouched.
    ::unlink(expected.c_str());
    WriteFile(dir / "target", "keep");
    ASSERT_EQ(::symlink((dir / "target").c_str(), expected.c_str()), 0);
    EXPECT_THROW(CreateLogFileOutput((dir.Path() / "app.log").wstring()), LogFileError);
    // The exception alone would not show that the link was left alone: opening with truncation and
    // failing afterwards would also throw, but would leave "target" empty.
    EXPECT_EQ(ReadFile(dir / "target"), "keep");
}

TEST(KtLogFileOutput, FolderThatCannotBeMadeIsAnError)
{
    TestDir dir;
    // A regular file stands where a parent folder is needed, so creating "plain/sub" fails
    // whatever rights the user has; a folder without write permission would not stop root.
    WriteFile(dir / "plain", "x");
    // The exception is caught by hand here because its message is checked too; EXPECT_THROW would
    // only check the type.
    try {
        CreateLogFileOutput((dir.Path() / "plain" / "sub").wstring());
        ADD_FAILURE() << "no error";
    } catch (const LogFileError& e) {
        EXPECT_EQ(e.Message().rfind(L"Can't open file ", 0), 0u);
    }
    EXPECT_THROW(CreateLogEncFileOutput((dir.Path() / "plain" / "sub").wstring()), LogFileError);
}

// A capped device ends each file at the line that reaches the cap and goes on in a new
// one, plain or scrambled, generated or given names; each file stands alone (its own
// byte-order mark or header and key stream) and the lines run on in order.
TEST(KtLogFileOutput, SizeCapStartsTheNextFile)
{
    // A plain line takes 48 bytes for numbers 0 to 9 and 49 from 10 on, line feed included. The
    // first file thus reaches the cap after 21 lines: 3 + 10 * 48 + 11 * 49 = 1022 bytes.
    const std::uint64_t CCap = 1000;
    struct Case
    {
        const char* name;
        bool scrambled;
        const char* location;  // "" : the folder itself
    };
    for (const Case& c : {Case{"plain", false, ""}, Case{"scrambled", true, ""}, Case{"given", false, "app.log"}}) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        // A bare folder asks for generated names, while a path ending in a file name asks for the
        // given name plus the pid.
        const std::wstring location = *c.location ? (dir.Path() / c.location).wstring() : dir.W();
        FileOutputRes res = c.scrambled ? CreateLogEncFileOutput(location) : CreateLogFileOutput(location);
        std::vector<std::wstring> files{res.m_fileName};
        // SetSizeCap belongs to LogFileOutputBase and is called through that type, so the device
        // has to be cast first; the assertion stops the case before a null pointer is used.
        auto file = std::dynamic_pointer_cast<LogFileOutputBase>(res.m_device);
        ASSERT_TRUE(file);
        // The callback reports each switch with the finished and the next name. Comparing the
        // finished one with the last entry proves that the switches form one chain, so "files"
        // ends up in writing order and can be joined again below.
        file->SetSizeCap(CCap, [&](const std::wstring& finished, const std::wstring& next) {
            EXPECT_EQ(finished, files.back());
            files.push_back(next);
        });
        std::string plain;
        for (int i = 0; i < 100; ++i) {
            const std::wstring line = L"line " + std::to_wstring(i) + L" " + std::wstring(40, L'x');
            res.m_device->Write(line);
            // Scrambled files end lines in CR LF and plain ones in LF, so the expected text has to
            // differ in the same way.
            plain += Utils::UnicodeToUtf8(line) + (c.scrambled ? "\r\n" : "\n");
        }
        EXPECT_EQ(file->FileName(), files.back());
        // The 100 lines make 4890 plain bytes, or 4990 with CR LF. At about 20 lines a file, both
        // need five files.
        ASSERT_GE(files.size(), 5u);
        std::string joined;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string name = boost::filesystem::path(files[i]).filename().string();
            // The first file has no counter and later ones get it after the pid: "app.log_pid123",
            // then "app.log_pid123(1)", then "app.log_pid123(2)".
            if (*c.location) EXPECT_EQ(name, "app.log_pid" + std::to_string(::getpid()) + (i ? "(" + std::to_string(i) + ")" : ""));
            const std::string bytes = ReadFile(boost::filesystem::path(files[i]).string());
            // The cap is a threshold and not a hard limit, since the line that crosses it is
            // written whole. The longest line has 50 bytes and the scrambled header 8, so 60
            // covers the overshoot.
            EXPECT_LE(bytes.size(), CCap + 60) << name;
            // The last file is left out because the lines may run out before it reaches the cap.
            if (i + 1 < files.size()) EXPECT_GE(bytes.size(), CCap) << name;
            if (c.scrambled) {
                // Each file is decoded by itself, so a key stream carried over from the file
                // before would turn every file but the first into garbage.
                joined += TestSupport::IndependentDecode(bytes);
            } else {
                ASSERT_EQ(bytes.compare(0, 3, c_bom), 0) << name;
                joined += bytes.substr(3);
            }
        }
        // Equality of the joined text shows that no line was lost, repeated or reordered at a
        // switch.
        EXPECT_EQ(joined, plain);
    }
}

TEST(KtLogScrambled, EmptyFileAndRoundTripAcrossBlocks)
{
    TestDir dir;
    std::wstring path;
    {
        FileOutputRes res = CreateLogEncFileOutput(dir.W());
        path = res.m_fileName;
    }
    const std::string empty = ReadFile(boost::filesystem::path(path).string());
    // A scrambled log without any line is just its eight header bytes.
    EXPECT_EQ(empty, std::string("LOGZ\x20\x10\xAB\x01", 8));
    EXPECT_EQ(DecodeLogFile(path, (dir.Path() / "empty_dc.log").wstring()), "");
    // The byte-order mark comes from the decoder: the scrambled file holds none, yet even an empty
    // decoded file starts with one.
    EXPECT_EQ(ReadFile(dir / "empty_dc.log"), c_bom);

    // More than one decoder block: the key stream runs on across blocks.
    FileOutputRes res = CreateLogEncFileOutput((dir.Path() / "big.log").wstring());
    std::string plain;
    for (int i = 0; i < 3000; ++i) {
        const std::wstring line = L"line " + std::to_wstring(i) + L" " + std::wstring(40, L'x') + L" ü";
        res.m_device->Write(line);
        plain += Utils::UnicodeToUtf8(line) + "\r\n";
    }
    // Guards the purpose of the test: the text is about 164000 bytes, and if the block size ever
    // outgrew it, the round trip would no longer cross a block boundary.
    ASSERT_GT(plain.size(), size_t(c_logDecodeBlock));
    const std::string file = ReadFile(boost::filesystem::path(res.m_fileName).string());
    EXPECT_TRUE(TestSupport::IndependentDecode(file) == plain);
    ASSERT_EQ(DecodeLogFile(res.m_fileName, (dir.Path() / "big_dc.log").wstring()), "");
    EXPECT_TRUE(ReadFile(dir / "big_dc.log") == c_bom + plain);
    // The second line's bytes alone, with a fresh stream, are no text.
    const std::string secondOnly = std::string("LOGZ\x20\x10\xAB\x01", 8) + file.substr(8 + 48);
    EXPECT_NE(TestSupport::IndependentDecode(secondOnly).substr(0, 6), "line 1");
}

int g_failingReadCalls = 0;  // reset by the test that installs FailingRead

// Replaces read() in the decoder. Cutting each request to 16 bytes makes the short file take
// several calls, so that the failure on the fourth call comes after data was already delivered.
ssize_t FailingRead(int fd, void* buf, size_t count)
{
    // Header and first chunk come through, then the device fails.
    if (++g_failingReadCalls <= 3) return ::read(fd, buf, std::min<size_t>(count, 16));
    errno = EIO;
    return -1;
}

TEST(KtLogScrambled, DecoderErrors)
{
    TestDir dir;
    FileOutputRes res = CreateLogEncFileOutput((dir.Path() / "ok.log").wstring());
    res.m_device->Write(L"some line of text that is long enough");
    const std::string good = ReadFile(boost::filesystem::path(res.m_fileName).string());
    // Each input fails at a different check: seven bytes are too short for a header, a changed
    // fourth byte breaks the header, a changed eighth byte is an unknown version, and a plain log
    // starts with a byte-order mark instead of the header.
    struct Case
    {
        std::string contents;
        std::string error;
    } cases[] = {
        {"LOGZ\x20\x10\xAB", "Bad size"},
        {std::string("LOGX\x20\x10\xAB\x01", 8), "Bad header"},
        {std::string("LOGZ\x20\x10\xAB\x02", 8), "Bad version"},
        {c_bom + "time|thread|path|tag|data\n", "Bad header"},
    };
    for (const auto& c : cases) {
        WriteFile(dir / "in.log", c.contents);
        EXPECT_EQ(DecodeLogFile((dir.Path() / "in.log").wstring(), (dir.Path() / "out.log").wstring()), c.error)
            << c.error;
    }
    EXPECT_EQ(DecodeLogFile((dir.Path() / "missing.log").wstring(), (dir.Path() / "out.log").wstring()),
              "Can't open input file");
    // The folder "no" is never created, so the valid input opens but the output cannot.
    EXPECT_EQ(DecodeLogFile(res.m_fileName, (dir.Path() / "no" / "out.log").wstring()), "Can't open output file");

    // A read error in the middle of the file is an error, not the end of the file.
    g_failingReadCalls = 0;
    Detail::SetDecodeReadFnForTest(&FailingRead);
    const std::string error = DecodeLogFile(res.m_fileName, (dir.Path() / "out.log").wstring());
    // The hook is cleared as soon as the call returns, so that no later decoding in this process
    // meets FailingRead.
    Detail::SetDecodeReadFnForTest(nullptr);
    EXPECT_EQ(error, "Error read block");
    // Makes sure the file is longer than the header and one 16-byte chunk. It has 8 + 37 + 2 = 47
    // bytes: header, text and CR LF.
    EXPECT_GT(good.size(), 8u + 16u);
}

TEST(KtLogStartup, DirectionsAndReplay)
{
    TestDir tmp, logs;
    auto capture = std::make_shared<TestSupport::CapturingSink>();
    LogRoot root([&](LogDirections& d) { AddStartupDirections(d, tmp.W()); });
    const std::wstring dump = root.DirectionsText();
    EXPECT_NE(dump.find(L"id 'tmp-file'; formatter CsvFormatter; device LogFileOutput '" + tmp.W() + L"/log_"),
              std::wstring::npos) << dump;
    // Two records are already stored at this point. The replay below announces four, so two more
    // arrive before it, "early 1" among them.
    EXPECT_NE(dump.find(L"id 'mem-store'; formatter FormatterCollector 'stored 2 record(s)'; device DevNull"),
              std::wstring::npos) << dump;
    Log app(root.RootLog(), "App");
    app.Add(StdTags::Info, "early {}", 1);
    ASSERT_EQ(tmp.Files().size(), 1u);

    const auto diagnostics = ApplyConfiguredDirections(root, [&](LogDirections& d) {
        d.Add(TestSupport::CaptureDirection(capture));
    });
    EXPECT_TRUE(diagnostics.empty());
    // The start-up file is deleted once the configured directions are in place; its records
    // survive through the memory store.
    EXPECT_TRUE(tmp.Files().empty());
    std::vector<std::string> lines;
    for (const auto& r : capture->records) lines.push_back(r.path + "|" + Utils::UnicodeToUtf8(r.message));
    ASSERT_GE(lines.size(), 5u);
    // Replayed records carry the path prefix "_R" while the root's own stay under "R", which tells
    // old records from new ones. The replay is framed by the two "---" records.
    EXPECT_EQ(lines[0].rfind("R|Log directins switch", 0), 0u);
    EXPECT_EQ(lines[1], "R|--- going to copy 4 records from default log config ---");
    EXPECT_EQ(lines[2].rfind("_R|Log directins switch", 0), 0u);
    EXPECT_EQ(lines.back(), "R|--- 4 records are copied from default log config ---");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "_R.App|early 1"), lines.end());

    // Nothing stored: neither "---" record.
    capture->records.clear();
    // The first switch removed both start-up directions, so a second one finds neither and returns
    // one diagnostic for each, file first.
    EXPECT_EQ(ApplyConfiguredDirections(root, [&](LogDirections& d) { d.Add(TestSupport::CaptureDirection(capture)); }),
              (std::vector<std::string>{"Unable to find temp file", "Unable to find memory record store"}));
    for (const auto& r : capture->records) EXPECT_EQ(r.message.find(L"---"), std::wstring::npos);
    // The returned diagnostics are also logged, joined by line feeds, as the last record of the
    // switch.
    EXPECT_EQ(capture->records.back().message,
              L"DefaultConfigMove diagnostic:\nUnable to find temp file\nUnable to find memory record store");
}

TEST(KtLogStartup, UnwritableTempFolderKeepsTheMemoryStore)
{
    TestDir dir;
    WriteFile(dir / "file", "x");
    // "file" is a regular file, so no folder can be made beneath it and the start-up log cannot be
    // created.
    const std::wstring badFolder = (dir.Path() / "file" / "tmp").wstring();
    auto capture = std::make_shared<TestSupport::CapturingSink>();
    LogRoot root([&](LogDirections& d) { AddStartupDirections(d, badFolder); });
    // A start-up file that fails to open adds no direction at all, and constructing the root still
    // succeeds.
    EXPECT_EQ(root.DirectionsText().find(L"tmp-file"), std::wstring::npos);
    root.RootLog().Add(StdTags::Info, "kept in memory");
    const auto diagnostics = ApplyConfiguredDirections(root, [&](LogDirections& d) {
        d.Add(TestSupport::CaptureDirection(capture));
    });
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(diagnostics[0], "Unable to find temp file");
    EXPECT_EQ(diagnostics[1].rfind("Start-up log file not created in '" + Utils::UnicodeToUtf8(badFolder) +
                                   "'; Can't open file ", 0), 0u) << diagnostics[1];
    bool replayed = false;
    // The record is searched for, as the root's own records surround it and its position is not
    // part of the check.
    for (const auto& r : capture->records) replayed = replayed || (r.path == "_R" && r.message == L"kept in memory");
    EXPECT_TRUE(replayed);
    EXPECT_EQ(capture->records.back().tag, "LogError");
}

TEST(KtLogStartup, DroppedRecordsAreReported)
{
    LogDirections dirs;
    // With a limit of one, record "a" fills the store and "b" is only counted as dropped.
    auto store = std::make_shared<FormatterCollector>(1);
    dirs.Add({"mem-store", store, std::make_shared<DevNull>()});
    store->Format(TestSupport::FixedRecord("2022-01-01 00:00:00", "R", "Info", L"a"));
    store->Format(TestSupport::FixedRecord("2022-01-01 00:00:00", "R", "Info", L"b"));
    DefaultConfigMove move(dirs);
    // Only records that were kept count here; the dropped one shows up in the diagnostics alone.
    EXPECT_EQ(move.RecordCount(), 1u);
    EXPECT_EQ(move.Diagnostics(), (std::vector<std::string>{
                                      "Unable to find temp file",
                                      "1 record(s) dropped by the memory record store (limit 1)"}));
}

} // namespace
} // namespace KtLogV2
