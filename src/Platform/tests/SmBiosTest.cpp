// The SMBIOS reader on byte fixtures, on fixture trees of the kernel's files, and the
// "SmBiosInfo" entry in a real process as root and as an ordinary user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ESS/Exception.h"
#include "Platform/Linux/SmBios.h"
#include "Utils/Core/StringUtils.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// One structure: header (type, length, handle), the rest of the formatted area, the
// string set.
Bytes Struct(uint8_t type, const Bytes& formatted, const std::vector<std::string>& strings)
{
    // The length byte counts the 4 header bytes and the formatted area but not the strings. The
    // handle is 0x1234, low byte first.
    Bytes b{type, static_cast<uint8_t>(4 + formatted.size()), 0x34, 0x12};
    b.insert(b.end(), formatted.begin(), formatted.end());
    for (const auto& s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // A string set ends with two zero bytes. The last string's own zero is the first of them, so
    // {"A"} gives 41 00 00, but an empty set needs both written out: 00 00.
    if (strings.empty()) b.push_back(0);
    b.push_back(0);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The 8-byte header with the table's own length, or a claimed one.
Bytes Raw(const Bytes& table, long claimed = -1)
{
    // A claimed length may differ from the real one, which lets the cases test a header that does
    // not fit its data.
    uint32_t len = claimed < 0 ? static_cast<uint32_t>(table.size()) : static_cast<uint32_t>(claimed);
    // Bytes 1 and 2 are the major and minor version, here 3.4. The length follows in bytes 4 to 7,
    // low byte first: 300 (0x12C) becomes 2C 01 00 00.
    Bytes raw{0, 3, 4, 0, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

// Placed ahead of the type 1 structure, this makes the reader step over a formatted area and two
// strings first. It takes 37 bytes: 18 for header and formatted area, 14 and 4 for the strings
// with their zeros, and 1 to close the set.
const Bytes g_bios = Struct(0, {1, 0, 0, 0xE0, 2, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {"Firmware Inc.", "1.0"});
const Bytes g_end = Struct(127, {}, {});
Bytes System(const Bytes& indexes, uint8_t extra = 17)
{
    // The four indexes name the manufacturer, product, version and serial strings, counted from 1,
    // so {4, 3, 2, 1} reads as D, C, B, A. The zeros added behind them bring the structure's
    // length to 4 + 4 + 17 = 25.
    Bytes f = indexes;
    f.resize(indexes.size() + extra, 0);
    return Struct(1, f, {"A", "B", "C", "D"});
}

std::string Outcome(const Bytes& raw)
{
    // Turns success and failure into one string, so that each case needs a single expected text.
    // Other exception types are let through and fail the test.
    try {
        return Linux::FormatSystemInfo(Linux::SystemInfoFromTable(Linux::Smbios(raw)));
    } catch (const ESS::Exception& e) {
        return "error: " + Utils::UnicodeToUtf8(e.Message());
    }
}

struct TempTree
{
    fs::path root;
    explicit TempTree(const fs::path& base = fs::temp_directory_path())
    {
        std::string tmpl = (base / "kt-smbios-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
    }
    ~TempTree() { fs::remove_all(root); }
    void Write(const std::string& rel, const Bytes& data) const
    {
        // rel must be a relative path: joining an absolute one would discard root and write
        // outside the tree.
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void Write(const std::string& rel, const std::string& text) const { Write(rel, Bytes(text.begin(), text.end())); }
};

} // namespace

TEST(SmBios, ByteFixtures)
{
    Bytes unclosed = g_bios;
    unclosed.pop_back();   // the string set lacks its second zero
    Bytes openString = System({1, 2, 3, 4});
    openString.resize(openString.size() - 3);   // "D" without its zero
    const Bytes good = Cat({g_bios, System({1, 2, 3, 4}), g_end});
    // Some cases sit right at a limit. A type 1 structure of length 7 (4 + 3) ends one byte before
    // the serial index at offset 7. A claim of 37 bytes covers just the first structure, so the
    // walk ends without an error in the data and finds no type 1, while a claim one byte above the
    // real size is an error. Index 0, which SMBIOS uses for "no string", is refused here like an
    // index above the count.
    const struct
    {
        const char* name;
        Bytes raw;
        std::string want;
    } cases[] = {
        {"worked line", Raw(good), "manufacturer 'A'; product 'B'; ver C; serial D"},
        {"indexes in any order", Raw(Cat({System({4, 3, 2, 1})})), "manufacturer 'D'; product 'C'; ver B; serial A"},
        {"shorter length claim ends the walk early", Raw(good, long(g_bios.size())),
         "error: System information not found"},
        {"no type 1", Raw(Cat({g_bios, g_end})), "error: System information not found"},
        {"empty table", Raw({}), "error: System information not found"},
        {"type 1 of length 7", Raw(Cat({g_bios, Struct(1, {1, 2, 3}, {"A"})})), "error: invalid structure"},
        {"type 1 of length 4", Raw(Cat({Struct(1, {}, {})})), "error: invalid structure"},
        {"length below 4 before it", Raw(Cat({Bytes{0, 3, 0, 0, 0, 0}, System({1, 2, 3, 4})})),
         "error: invalid structure header"},
        {"serial index 0", Raw(Cat({System({1, 2, 3, 0})})),
         "error: invalid string index 0 in System information structure"},
        {"index above the count", Raw(Cat({System({1, 5, 3, 4})})),
         "error: invalid string index 5 in System information structure"},
        {"string set not closed", Raw(unclosed), "error: unexpected end of data"},
        {"string not ended", Raw(openString), "error: unexpected end of data"},
        {"formatted area past the end", Raw(Bytes{1, 0x1B, 0, 0, 1, 2}), "error: unexpected end of data"},
        {"header past the end", Raw(Bytes{1, 0x1B}), "error: unexpected end of data"},
        {"length claim above the bytes read", Raw(good, long(good.size() + 1)), "error: unexpected end of data"},
        {"no header", Bytes{0, 3, 4, 0, 0}, "error: unexpected end of data"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, Outcome(c.raw)) << c.name;
}

TEST(SmBios, KernelFiles)
{
    const Bytes table = Cat({g_bios, System({1, 2, 3, 4}), g_end});
    // SMBIOS 3.0 entry point: major 3, minor 2, docrev 1, maximum size at 0x0C.
    Bytes ep3{'_', 'S', 'M', '3', '_', 0, 0x18, 3, 2, 1, 1, 0};
    const uint32_t n = static_cast<uint32_t>(table.size());
    // Twelve bytes are in place already, so these four land at 0x0C to 0x0F, low byte first.
    for (int i = 0; i < 4; ++i) ep3.push_back(uint8_t(n >> (8 * i)));
    ep3.resize(0x18, 0);
    // SMBIOS 2.1 entry point: major 2, minor 8, table length at 0x16.
    Bytes ep2(0x1F, 0);
    std::copy_n("_SM_", 4, ep2.begin());
    ep2[6] = 2;
    ep2[7] = 8;
    std::copy_n("_DMI_", 5, ep2.begin() + 0x10);
    // The older entry point has just 16 bits for the length, so this fixture works for tables
    // below 65536 bytes.
    ep2[0x16] = uint8_t(n);
    ep2[0x17] = uint8_t(n >> 8);

    for (const Bytes& ep : {ep3, ep2}) {
        TempTree t;
        t.Write("sys/firmware/dmi/tables/smbios_entry_point", ep);
        t.Write("sys/firmware/dmi/tables/DMI", table);
        const Bytes raw = Linux::ReadRawSmbiosTable(t.root.string());
        // The reader puts the 8-byte header in front of the table. The check has to stop the test
        // on failure, because raw[1] is read next.
        ASSERT_EQ(8 + table.size(), raw.size());
        // The fourth character tells the two entry points apart: '3' in "_SM3_", '_' in "_SM_".
        // The major version has to be carried over from each into the header.
        EXPECT_EQ(ep[3] == '3' ? 3 : 2, raw[1]);
        EXPECT_EQ("manufacturer 'A'; product 'B'; ver C; serial D",
                  Linux::FormatSystemInfo(Linux::GetSystemInfoImpl(t.root.string())));
    }

    // A table shorter than its entry point claims.
    {
        TempTree t;
        t.Write("sys/firmware/dmi/tables/smbios_entry_point", ep3);
        // One byte is missing. The argument of Outcome is evaluated outside its try block, so the
        // file reader must return the short table without throwing; the error comes from parsing
        // it.
        t.Write("sys/firmware/dmi/tables/DMI", Bytes(table.begin(), table.end() - 1));
        EXPECT_EQ("error: unexpected end of data", Outcome(Linux::ReadRawSmbiosTable(t.root.string())));
    }
    // An unknown entry point.
    {
        TempTree t;
        t.Write("sys/firmware/dmi/tables/smbios_entry_point", std::string("_XX_0123456789012345678901234567"));
        t.Write("sys/firmware/dmi/tables/DMI", table);
        try {
            Linux::ReadRawSmbiosTable(t.root.string());
            ADD_FAILURE() << "no error";
        } catch (const ESS::Exception& e) {
            EXPECT_EQ(L"get data failed", e.Message());
        }
    }
    // Without the table: the kernel's texts, the serial empty when unreadable.
    {
        TempTree t;
        // The kernel ends these files with a newline, which must not show up in the result.
        t.Write("sys/class/dmi/id/sys_vendor", std::string("Maker Ltd\n"));
        t.Write("sys/class/dmi/id/product_name", std::string("Box 9\n"));
        t.Write("sys/class/dmi/id/product_version", std::string("1.2\n"));
        EXPECT_EQ("manufacturer 'Maker Ltd'; product 'Box 9'; ver 1.2; serial ",
                  Linux::FormatSystemInfo(Linux::GetSystemInfoImpl(t.root.string())));
        t.Write("sys/class/dmi/id/product_serial", std::string("SN42\n"));
        // The file was added after the first call, so this also shows that the result is read
        // afresh and not remembered.
        EXPECT_EQ("SN42", Linux::GetSystemInfoImpl(t.root.string()).serial);
    }
    // Neither source.
    {
        TempTree t;
        try {
            Linux::GetSystemInfoImpl(t.root.string());
            ADD_FAILURE() << "no error";
        } catch (const ESS::Exception& e) {
            // 2 is ENOENT, the error number for a file that does not exist.
            EXPECT_EQ(L"get size failed, error #2", e.Message());
        }
    }
}

namespace {

struct ChildRun
{
    // Stays -1 when no pipe could be made, and is also the result for a child ended by a signal.
    int exitCode = -1;
    std::string out;
};

// Runs "SysInfoProg /entry SmBiosInfo", as the given user id when not negative.
ChildRun RunEntry(const std::string& exe, int uid)
{
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        // The user id has to change last: once root is given up, the process may no longer change
        // its groups. Exit code 126 marks a failure here and 127 a failed exec, and _exit() skips
        // the exit handlers inherited from the test process.
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        execl(exe.c_str(), exe.c_str(), "/entry", "SmBiosInfo", nullptr);
        _exit(127);
    }
    // As long as the parent holds a write end, read() never reports the end of the output and the
    // loop below would hang.
    close(p[1]);
    ChildRun r;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting for the child: one that fills the pipe would block for good
    // if the parent waited first. An interrupted read is tried again and adds nothing.
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

int CountPrefixedLines(const std::string& text, const std::string& prefix)
{
    int count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // Counts a prefix at the start of a line and not inside one. Near the end of the text
        // compare() takes the shorter rest, which then does not match; a last line without a
        // newline is counted too.
        if (text.compare(pos, prefix.size(), prefix) == 0) ++count;
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return count;
}

} // namespace

TEST(SmBios, EntryInChildProcessAsRootAndAsUser)
{
    // The negative id keeps the current user. What follows the prefix depends on the machine and
    // on the rights of the user, so the checks cover the exit code, the single line and its place
    // at the start of the output.
    ChildRun own = RunEntry(KT_SYSINFO_PROG, -1);
    EXPECT_EQ(0, own.exitCode);
    EXPECT_EQ(1, CountPrefixedLines(own.out, "SMBIOS info: ")) << own.out;
    EXPECT_EQ(0u, own.out.rfind("SMBIOS info: ", 0)) << own.out;

    if (geteuid() != 0) GTEST_SKIP() << "not root: the run as another user needs root";
    // The user "nobody" must reach the program: a copy in a folder that everyone can
    // enter (the private temporary folder of the tests may not be).
    TempTree t("/tmp");
    // mkdtemp() creates the folder with mode 0700, which would keep user 65534 out.
    fs::permissions(t.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const fs::path exe = t.root / "SysInfoProg";
    fs::copy_file(KT_SYSINFO_PROG, exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ChildRun user = RunEntry(exe.string(), 65534);
    EXPECT_EQ(0, user.exitCode);
    EXPECT_EQ(1, CountPrefixedLines(user.out, "SMBIOS info: ")) << user.out;
    EXPECT_EQ(0u, user.out.rfind("SMBIOS info: ", 0)) << user.out;
}
