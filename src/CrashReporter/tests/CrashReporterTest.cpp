/*
 * Exercises the crash reporter piece by piece: reserving report names, writing reports and compact
 * dumps, passing crash facts to the separate writer, and the dump tool's settings. Output goes to
 * temporary folders and is read back as raw bytes, which Sections and DumpStreams take apart so
 * that framing errors fail as well as wrong values. Whatever ends the process or changes its
 * limits runs in a GoogleTest death-test child, and so does the one hook installation. The test
 * process therefore stays without a hook, which the attachment test needs.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <fstream>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSettings>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CrashReporter/CrHook.h"
#include "CrashReporter/CrashFiles.h"
#include "CrashReporter/ErrorMode.h"
#include "CrashReporter/Linux/CrashRecord.h"
#include "CrashReporter/Linux/ReportWriter.h"
#include "CrashReporter/Procdump.h"
#include "Platform/Base/FatalExit.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextFileWriter.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/FatalAssertion.h"

namespace {

namespace fs = boost::filesystem;
using namespace CrashReporter;

// A private folder that also names its files as wide text.
class TempDir : public TestSupport::TempDir
{
public:
    std::wstring W(const std::string& name) const { return Utils::Utf8ToUnicode(*this / name); }
};

std::string ReadAll(const std::string& path) { return TestSupport::ReadFile(path); }

// Permission bits of the name itself: lstat does not follow a symbolic link. A missing file gives
// 0, so a comparison with 0600 or 0700 also proves that the file exists.
unsigned Mode(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void Touch(const std::wstring& path) { std::ofstream(Utils::UnicodeToUtf8(path)) << "x"; }

std::string FileName(const std::wstring& path) { return fs::path(Utils::UnicodeToUtf8(path)).filename().string(); }

TEST(CrashHookMode, TableAndConversions)
{
    // A bare mode starts as Off, but HookParams starts as Procdump, so a caller that wants no dump
    // tool has to set the mode itself.
    WinHookMode m;
    EXPECT_EQ("Off", m.ToString());
    EXPECT_EQ("Procdump", HookParams().mode.ToString());
    EXPECT_TRUE(m.FromString("Internal", false));
    EXPECT_EQ(1, m.CastToInt());
    EXPECT_THROW(WinHookMode(3), KtMeta::SmartEnum::ConvertionException);
}

TEST(ErrorMode, TextForms)
{
    EXPECT_EQ("N/A", ErrorModeToString());
    EXPECT_FALSE(QueryErrorMode().available);
    // 0x8003 is 0x8000 + 0x2 + 0x1, and 0x8007 adds 0x4, whose name comes second in the text: the
    // names do not follow bit order. 0x10 has no name, so the hex number stands alone.
    const struct { unsigned mode; const char* text; } cases[] = {
        {0, "0x00000000"},
        {0x8003, "0x00008003 (FAILCRITICALERRORS + SEM_NOGPFAULTERRORBOX + SEM_NOOPENFILEERRORBOX)"},
        {0x8007, "0x00008007 (FAILCRITICALERRORS + SEM_NOALIGNMENTFAULTEXCEPT + SEM_NOGPFAULTERRORBOX + "
                 "SEM_NOOPENFILEERRORBOX)"},
        {0x10, "0x00000010"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, ErrorModeToString(c.mode)) << c.mode;
}

TEST(ReportPath, PrivateFolderAndNumberedNames)
{
    TempDir tmp;
    const std::wstring dir = tmp.W("a/b/1.0.0.1");
    // The names carry the second of the clock: retry when the clock moves on between calls.
    for (int attempt = 0; attempt < 5; ++attempt) {
        boost::system::error_code ec;
        // Numbering starts afresh in an empty folder; names left by an earlier attempt could
        // otherwise shift the expected -1 and -3.
        fs::remove_all(tmp / "a/b/1.0.0.1", ec);
        const std::wstring first = MakeReportPath(dir);
        const std::wstring second = MakeReportPath(dir);
        const std::wstring third = MakeReportPath(dir);
        ::unlink(Utils::UnicodeToUtf8(third).c_str());
        // The third name, -2, is now a folder instead of a file, and the fourth call must still
        // skip it and give -3.
        fs::create_directory(Utils::UnicodeToUtf8(third));   // any type counts as taken
        const std::wstring fourth = MakeReportPath(dir);
        // 19 characters cover "crash-", six digits, "-" and six digits (6 + 6 + 1 + 6), which
        // leaves out both the counter and the extension.
        const std::string stem = FileName(first).substr(0, 19);
        if (FileName(fourth).substr(0, 19) != stem) continue;

        EXPECT_TRUE(std::regex_match(FileName(first), std::regex(R"(crash-\d{6}-\d{6}\.crash)"))) << FileName(first);
        EXPECT_EQ(stem + "-1.crash", FileName(second));
        EXPECT_EQ(stem + "-3.crash", FileName(fourth));
        // The dump takes over the report's counter as well as its time, so the two files of one
        // crash can be paired by name.
        EXPECT_EQ(Utils::UnicodeToUtf8(dir) + "/" + stem + "-1.dmp", Utils::UnicodeToUtf8(DumpPathFor(second)));
        EXPECT_EQ(0600u, Mode(Utils::UnicodeToUtf8(first))) << "the name is reserved";
        EXPECT_EQ(0u, fs::file_size(Utils::UnicodeToUtf8(first)));
        // Parent folders made on the way must be as private as the last one, so both ends of the
        // new chain are checked.
        EXPECT_EQ(0700u, Mode(tmp / "a"));
        EXPECT_EQ(0700u, Mode(tmp / "a/b/1.0.0.1"));
        return;
    }
    FAIL() << "the clock never stood still for one second";
}

// Only folders that the call creates get mode 0700. The explicit chmod is needed because mkdir's
// mode is cut down by the umask, which could make 0750 something else before the call.
TEST(ReportPath, ExistingFolderKeepsItsMode)
{
    TempDir tmp;
    ::mkdir((tmp / "r").c_str(), 0750);
    ::chmod((tmp / "r").c_str(), 0750);
    MakeReportPath(tmp.W("r"));
    EXPECT_EQ(0750u, Mode(tmp / "r"));
}

TEST(ReportPathDeathTest, FolderThatCannotBeMadeIsNamed)
{
    TempDir tmp;
    Touch(tmp.W("file"));
    // A regular file stands where a parent folder is needed, so creation fails even for root. The
    // message must name both the wanted folder and the part of the path that blocks it.
    const std::string dir = tmp / "file/reports";
    EXPECT_EXIT(MakeReportPath(Utils::Utf8ToUnicode(dir)), testing::ExitedWithCode(Platform::FatalExitCode),
                "CrashReporter halt\nCan't create the crash report folder '" + dir + "': '" + (tmp / "file") +
                    "' is not a folder");
}

TEST(CrashReporterDeathTest, HaltWritesMessageAndEnds)
{
    // The expected text is a regular expression matched against standard error, hence the escaped
    // parentheses; "^" ensures that nothing is printed ahead of the message.
    EXPECT_EXIT(Halt("Unexpected exception in Callback(); boom"), testing::ExitedWithCode(Platform::FatalExitCode),
                "^CrashReporter halt\nUnexpected exception in Callback\\(\\); boom\n");
}

// Sections as (name, content) from a report's bytes; checks the framing on the way.
std::vector<std::pair<std::string, std::string>> Sections(const std::string& raw)
{
    EXPECT_EQ(0, raw.compare(0, 3, "\xEF\xBB\xBF"));
    std::vector<std::string> lines;
    size_t pos = 3;
    while (pos < raw.size()) {
        const size_t end = raw.find("\r\n", pos);
        EXPECT_NE(std::string::npos, end) << "line without CR LF at " << pos;
        // Without this break, npos + 2 would wrap round to 1 and the loop would start over near
        // the beginning of the data.
        if (end == std::string::npos) break;
        lines.push_back(raw.substr(pos, end - pos));
        // A lone CR or LF inside a line means that line ends in the caller's text were not
        // converted to CR LF.
        EXPECT_EQ(std::string::npos, lines.back().find_first_of("\r\n")) << lines.back();
        pos = end + 2;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // Content lines were already collected by the inner loop of their section, so the outer
        // loop passes over them here.
        if (l.rfind("[cr-section-", 0) != 0) continue;
        EXPECT_TRUE(i == 0 || lines[i - 1].empty()) << "no empty line before " << l;
        std::string content;
        size_t j = i + 1;
        for (; j < lines.size() && lines[j].rfind("[cr-section-", 0) != 0; ++j)
            content += (j > i + 1 ? "\n" : "") + lines[j];
        // The empty line that closes a section was joined as a trailing newline: the lines "a" and
        // "" give "a\n", which becomes "a" again.
        if (!content.empty() && content.back() == '\n') content.pop_back();
        // The prefix has 12 characters and the closing bracket one more: "[cr-section-text]" has
        // 17, so 4 are taken from position 12, giving "text".
        out.emplace_back(l.substr(12, l.size() - 13), content);
    }
    return out;
}

// Keeps the order of the file, which is lost once the sections are put into a map.
std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& s)
{
    std::vector<std::string> r;
    for (auto& [n, c] : s) r.push_back(n);
    return r;
}

TEST(Report, SectionsInOrderWithBuildFacts)
{
    TempDir tmp;
    // An empty job address must leave the jenkins section out altogether, not write it empty.
    const struct { const char* ciJob; bool jenkins; } cases[] = {{"", false}, {"https://ci/job/7", true}};
    for (const auto& c : cases) {
        ReservedFile file = MakeReportFile(tmp.W("r"));
        const std::string path = Utils::UnicodeToUtf8(file.path);
        // The long text mixes LF and CR LF on purpose; both must come back as single line ends.
        Platform::ExitInformation info{1, L"line one\nline two\r\nline three", L"Русский brief", 0};
        WriteReport(file, {{L"/x/app.log", "log"}, {L"/x/crash.dmp", "dump"}}, info,
                    ReportFacts{"Halvox (Brand: Тест) ver. 1.2", "1.2.0.5", c.ciJob, "Поток/main (12)"});

        EXPECT_EQ(0600u, Mode(path));
        const auto sections = Sections(ReadAll(path));
        std::vector<std::string> want = {"date-time", "build-info", "version"};
        if (c.jenkins) want.push_back("jenkins");
        for (const char* n : {"os-version", "thread", "text-brief", "text", "user", "attach-log", "attach-dump"})
            want.push_back(n);
        EXPECT_EQ(want, Names(sections));
        std::map<std::string, std::string> m(sections.begin(), sections.end());
        EXPECT_EQ("Halvox (Brand: Тест) ver. 1.2", m["build-info"]);   // UTF-8 decoded, not byte-widened
        EXPECT_EQ("1.2.0.5", m["version"]);
        EXPECT_EQ("Поток/main (12)", m["thread"]);
        EXPECT_EQ("Русский brief", m["text-brief"]);
        EXPECT_EQ("line one\nline two\nline three", m["text"]);
        EXPECT_EQ("/x/app.log", m["attach-log"]);
        EXPECT_TRUE(std::regex_match(m["date-time"], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        // User and machine differ from run to run, so only the separator between them is checked.
        EXPECT_NE(std::string::npos, m["user"].find('@'));
        if (c.jenkins) EXPECT_EQ("https://ci/job/7", m["jenkins"]);
        ::unlink(path.c_str());
    }
}

TEST(Report, WrittenThroughTheReservedDescriptor)
{
    TempDir tmp;
    ReservedFile file = MakeReportFile(tmp.W("r"));
    // Whatever replaces the name after the reservation is not written to: the report
    // goes into the file that was created.
    const std::string path = Utils::UnicodeToUtf8(file.path);
    ::rename(path.c_str(), (tmp / "r/moved.crash").c_str());
    Touch(tmp.W("target"));
    ::symlink((tmp / "target").c_str(), path.c_str());
    WriteReport(file, {}, Platform::ExitInformation{1, L"t", L"m", 0}, ReportFacts{});
    // The link now holds the reserved name, so opening the report by path would have overwritten
    // this "x".
    EXPECT_EQ("x", ReadAll(tmp / "target"));
    EXPECT_NE(std::string::npos, ReadAll(tmp / "r/moved.crash").find("[cr-section-text-brief]\r\nm\r\n"));

    // A descriptor of -1 must raise an error; falling back to opening the path would defeat the
    // reservation.
    EXPECT_THROW(WriteReport(ReservedFile{L"/nowhere.crash", -1}, {}, Platform::ExitInformation{}, ReportFacts{}),
                 Utils::TextFileWriter::Error);
}

TEST(Report, NarrowSectionDecodesUtf8)
{
    TempDir tmp;
    {
        // The writer owns the file, and the end of this block destroys both, so the bytes are
        // complete on disk before they are read back.
        auto file = std::make_unique<QFile>(QString::fromStdString(tmp / "s.txt"));
        ASSERT_TRUE(file->open(QIODevice::WriteOnly));
        Utils::TextFileWriter w(std::move(file), true, false, false, "utf-8");
        WriteSection(w, "thread", std::string("Поток/main (12)"));
        WriteSection(w, "bad", std::string("a\xFF" "b"));
    }
    // The byte FF can't occur in UTF-8 and becomes the replacement character EF BF BD, while its
    // neighbours a and b survive.
    EXPECT_EQ("\xEF\xBB\xBF[cr-section-thread]\r\nПоток/main (12)\r\n\r\n"
              "[cr-section-bad]\r\na\xEF\xBF\xBD" "b\r\n\r\n",
              ReadAll(tmp / "s.txt"));
}

// The compact dump: header, then typed streams (DumpFormat.md).
std::map<uint32_t, std::string> DumpStreams(const std::string& data)
{
    std::map<uint32_t, std::string> out;
    // The length is given because the signature contains zero bytes, at which a plain literal
    // would be cut.
    EXPECT_EQ(0, data.compare(0, 8, std::string("KTMDMP\0\0", 8)));
    if (data.size() < 16) return out;
    uint32_t version = 0, count = 0;
    std::memcpy(&version, data.data() + 8, 4);
    std::memcpy(&count, data.data() + 12, 4);
    EXPECT_EQ(1u, version);
    size_t off = 16;
    // Each stream has a 16-byte head, with the type at offset 0 and the payload size at offset 8,
    // followed directly by the payload.
    for (uint32_t i = 0; i < count && off + 16 <= data.size(); ++i) {
        uint32_t type = 0;
        uint64_t size = 0;
        std::memcpy(&type, data.data() + off, 4);
        std::memcpy(&size, data.data() + off + 8, 8);
        out[type] = data.substr(off + 16, size);
        off += 16 + size;
    }
    // Catches both extra bytes and a cut payload, since substr silently shortens. With 40 bytes of
    // data and a first stream claiming 30, off ends at 16 + 16 + 30 = 62.
    EXPECT_EQ(data.size(), off);
    return out;
}

TEST(MiniDump, OwnThreadWithoutFault)
{
    TempDir tmp;
    EXPECT_FALSE(WriteMiniDump(L"", nullptr));
    EXPECT_FALSE(WriteMiniDump(tmp.W("missing/x.dmp"), nullptr));

    const std::string path = tmp / "x.dmp";
    ASSERT_TRUE(WriteMiniDump(Utils::Utf8ToUnicode(path), nullptr));
    EXPECT_EQ(0600u, Mode(path));
    EXPECT_FALSE(WriteMiniDump(Utils::Utf8ToUnicode(path), nullptr)) << "never an existing file";
    // A dump that cannot be written completely is no dump, and leaves no file behind.
    const std::string cut = tmp / "cut.dmp";
    // Runs in the death-test child, so the limit never touches this process. With SIGXFSZ ignored,
    // a write beyond 100 bytes fails with an error instead of killing the child. Exit code 1 means
    // the dump claimed success, 2 that a partial file stayed behind, and 0 that both checks held.
    auto writeUnderSizeLimit = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit small{};
        small.rlim_cur = small.rlim_max = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::_Exit(WriteMiniDump(Utils::Utf8ToUnicode(cut), nullptr) ? 1 : fs::exists(cut) ? 2 : 0);
    };
    EXPECT_EXIT(writeUnderSizeLimit(), testing::ExitedWithCode(0), "");
    auto streams = DumpStreams(ReadAll(path));
    EXPECT_EQ(0u, streams.count(2)) << "no fault, no exception stream";
    ASSERT_EQ(1u, streams.count(3));
    // Both start with values that differ from the expected ones, so the checks can't pass on
    // untouched variables.
    uint32_t tid = 0, fromSignal = 1;
    std::memcpy(&tid, streams[3].data(), 4);
    std::memcpy(&fromSignal, streams[3].data() + 4, 4);
    EXPECT_EQ(uint32_t(gettid()), tid);
    EXPECT_EQ(0u, fromSignal);

    // The stack bytes hold this frame's local.
    volatile uint64_t marker = 0x5AFEC0DE12345678ull;
    ::unlink(path.c_str());
    ASSERT_TRUE(WriteMiniDump(Utils::Utf8ToUnicode(path), nullptr));
    streams = DumpStreams(ReadAll(path));
    const std::string& mem = streams[4];
    ASSERT_GT(mem.size(), 16u);
    uint64_t start = 0;
    std::memcpy(&start, mem.data(), 8);
    const uint64_t at = reinterpret_cast<uintptr_t>(&marker);
    // These bounds must hold before the copy below, which would otherwise read outside the stream.
    ASSERT_GE(at, start);
    ASSERT_LT(at + 8, start + mem.size() - 16);
    uint64_t seen = 0;
    // The stream starts with a 16-byte head whose first 8 bytes are the stack's start address.
    // With start 0x7000 and the marker at 0x7040, the value lies at 16 + 64 = 80.
    std::memcpy(&seen, mem.data() + 16 + (at - start), 8);
    EXPECT_EQ(marker, seen);

    // The module list is searched for the test program's own file name, so renaming the test
    // binary breaks this check.
    EXPECT_NE(std::string::npos, streams[5].find("test_CrashReporter"));
    EXPECT_NE(std::string::npos, streams[5].find("libc.so"));
}

TEST(ReportWriter, FactsRoundTripAndTruncation)
{
    Linux::CrashFacts f;
    f.reportDir = L"/tmp/Отчёты/1.2";
    f.fullDump = true;
    f.programPath = "/opt/x/Halvox";
    f.banner = "Halvox (Brand: Тест) ver. 1.2";
    f.fullVersion = "1.2.0.5";
    f.attachments = {{L"/x/app.log", "log"}, {L"/x/другой.log", "other"}};
    const std::string blob = Linux::EncodeFacts(f);
    Linux::CrashFacts back;
    ASSERT_TRUE(Linux::DecodeFacts(blob, back));
    EXPECT_EQ(f.reportDir, back.reportDir);
    EXPECT_TRUE(back.fullDump);
    EXPECT_EQ(f.banner, back.banner);
    ASSERT_EQ(2u, back.attachments.size());
    EXPECT_EQ(L"/x/другой.log", back.attachments[1].path);
    EXPECT_EQ("other", back.attachments[1].name);
    // Each shorter prefix, the empty one included, must be refused, and so must one extra byte:
    // decoding has to use up the input exactly.
    for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(Linux::DecodeFacts(blob.substr(0, n), back)) << n;
    EXPECT_FALSE(Linux::DecodeFacts(blob + "x", back));
}

// The writer refuses input that is not one whole record with its facts, and writes nothing.
TEST(ReportWriter, MalformedInputWritesNothing)
{
    TempDir tmp;
    Linux::CrashFacts facts;
    facts.reportDir = tmp.W("r");
    const std::string blob = Linux::EncodeFacts(facts);
    // Builds a valid record followed by the facts, then lets the case spoil one field. The change
    // comes last so that it can also override factsSize.
    auto record = [&](auto change) {
        Linux::CrashRecord r;
        r.pid = ::getpid();
        r.tid = gettid();
        r.factsSize = uint32_t(blob.size());
        change(r);
        return std::string(reinterpret_cast<const char*>(&r), sizeof r) + blob;
    };
    const struct { const char* what; std::string input; } cases[] = {
        {"empty", ""},
        {"short record", record([](auto&) {}).substr(0, 100)},
        {"bad magic", record([](auto& r) { r.magic = 1; })},
        {"bad version", record([](auto& r) { r.version = 2; })},
        {"no process", record([](auto& r) { r.pid = 0; })},
        {"facts size too large", record([&](auto& r) { r.factsSize = uint32_t(blob.size() + 1); })},
        {"too many frames", record([](auto& r) { r.frameCount = Linux::CMaxFrames + 1; })},
        {"cut facts", record([](auto&) {}).substr(0, sizeof(Linux::CrashRecord) + blob.size() - 1)},
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        // The same thread writes and later reads, so the whole input has to fit into the socket's
        // buffer. Shutting down the sending side afterwards gives the writer an end of input, so a
        // short record can't leave it waiting for more.
        ASSERT_EQ(ssize_t(c.input.size()), ::write(sv[1], c.input.data(), c.input.size()));
        ::shutdown(sv[1], SHUT_WR);
        EXPECT_EQ(1, Linux::RunReportWriter(sv[0])) << c.what;
        ::close(sv[0]);
        char reply[2];
        // With the writer's end closed, 0 means end of stream; had any answer been sent, its bytes
        // would be read first.
        EXPECT_EQ(0, ::read(sv[1], reply, sizeof reply)) << c.what << ": no answer";
        ::close(sv[1]);
        // The input must be judged before the report folder is made, so even the folder must be
        // absent.
        EXPECT_FALSE(fs::exists(tmp / "r")) << c.what;
    }
}

TEST(Attachments, DroppedWithoutHook)
{
    // AddAttachment's result depends on the hook, so a hook left in this process by another test
    // stops the test here.
    ASSERT_FALSE(IsHookInstalled());
    EXPECT_FALSE(AddAttachment(L"/x/app.log", "log"));
}

TEST(CrashHookDeathTest, SecondInstallIsFatalAndReported)
{
    TempDir tmp;
    // The first call succeeds and the second trips the assertion, which is then reported through
    // the hook just installed. The child shares the file system, so the parent can look for the
    // report folder afterwards.
    EXPECT_EXIT(
        {
            HookParams p;
            p.reportDir = tmp.W("r");
            p.mode = WinHookMode(WinHookMode::Off);
            InstallHook(p);
            InstallHook(p);
        },
        testing::ExitedWithCode(Platform::FatalExitCode),
        ::TestSupport::FatalAssertion("g_pHook == 0", "CrHook.cpp", "InstallHook"));
    EXPECT_TRUE(fs::exists(tmp / "r")) << "the failed assertion left a report";
}

TEST(Procdump, EulaValues)
{
    TempDir tmp;
    // An INI file in the temporary folder keeps the user's real settings for the tool out of the
    // test.
    QSettings s(QString::fromStdString(tmp / "eula.ini"), QSettings::IniFormat);
    // nullptr stands for an absent key. "abc" is refused because it doesn't convert to a number,
    // and "2" shows that any non-zero number counts, not just the 1 that the launcher stores.
    const struct { const char* value; bool accepted; } cases[] = {
        {nullptr, false}, {"0", false}, {"abc", false}, {"1", true}, {"2", true}};
    for (const auto& c : cases) {
        if (c.value) s.setValue("EulaAccepted", c.value);
        else s.remove("EulaAccepted");
        EXPECT_EQ(c.accepted, IsEulaAccepted(s, "EulaAccepted")) << (c.value ? c.value : "absent");
    }
    // Only the last two parts are compared, because the folder ahead of them depends on where the
    // test program runs.
    EXPECT_EQ("tools/Ostrel", fs::path(Utils::UnicodeToUtf8(ProcdumpToolPath())).parent_path().filename().string() +
                                  "/" + fs::path(Utils::UnicodeToUtf8(ProcdumpToolPath())).filename().string());
}

} // namespace
