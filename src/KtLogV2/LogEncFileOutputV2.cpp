/*
 * Writes log lines XORed with a pseudo-random key stream, and turns such files back into plain
 * text. One transform serves both directions, because applying the same key bytes twice restores
 * the data. The output class takes opening, size cap and failure handling from its base and
 * supplies the header and the line format. The decoder checks the header, then runs a fresh key
 * stream over the rest of the file block by block. Two command entries call it, for a single file
 * or for a folder.
 */
#include "KtLogV2/LogEncFileOutputV2.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogOutputV2.h"
#include "Utils/Core/ByteArray.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;

namespace KtLogV2 {

namespace {

// The key stream of one file.
class StreamTransform
{
public:
    // Boost's distribution is part of the file format: the standard library leaves the algorithm
    // of its own distribution to the implementation, so swapping it could make existing files
    // undecodable.
    StreamTransform() : m_gen(c_logScrambleSeed), m_dist(0, 255) {}

    Utils::ByteArray BlockProcess(const void* p, unsigned count)
    {
        ESS_ASSERT(p != 0);
        ESS_ASSERT(count > 0);
        Utils::ByteArray out(static_cast<const unsigned char*>(p), count);
        unsigned char* data = out.Data();
        // One draw per byte, so the result does not depend on how the data is cut into blocks. A
        // byte skipped or processed twice would garble everything after it.
        for (unsigned i = 0; i < count; ++i) data[i] ^= static_cast<unsigned char>(m_dist(m_gen));
        return out;
    }

private:
    boost::random::mt19937 m_gen;
    boost::random::uniform_int_distribution<int> m_dist;
};

class LogEncFileOutput : public LogFileOutputBase
{
public:
    explicit LogEncFileOutput(const std::wstring& location) : LogFileOutputBase(location)
    {
        // The base constructor has already tried to open the file and leaves a negative descriptor
        // on failure; here that becomes an exception, so a constructed output has an open file
        // with a complete header.
        if (Fd() < 0) ESS_THROW_MSG(LogFileError, L"Can't open file " + FailedPath());
        if (!BeginFile(CreatedNew())) ESS_THROW_MSG(LogFileError, L"Bad header size");
    }

private:
    // Every file starts with the header and its own key stream.
    bool BeginFile(bool) override
    {
        unsigned char header[8];
        std::copy(c_logzMarker, c_logzMarker + 4, header);
        // Highest byte first: 0x2010AB01 is stored as 20 10 AB 01, which DecodeLogFile puts
        // together again.
        for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<unsigned char>(c_logzVersion >> (24 - 8 * i));
        // When the size cap starts another file, the key stream must restart too; otherwise the
        // decoder, which begins afresh for each file, could not read it.
        m_transform = StreamTransform();
        // Position 8 proves that the header is at the very start of the file, where the decoder
        // expects it.
        return WriteAll(Fd(), header, sizeof header) && ::lseek(Fd(), 0, SEEK_CUR) == 8;
    }

    bool WriteText(const std::wstring& text) override
    {
        std::string bytes = Utils::UnicodeToUtf8(text);
        bytes += "\r\n";
        // The key stream moves on even if the write then fails. That does no harm, since the
        // base's Write disables the output on failure and no later line follows out of step.
        Utils::ByteArray scrambled = m_transform.BlockProcess(bytes.data(), unsigned(bytes.size()));
        return WriteAll(Fd(), scrambled.Data(), scrambled.Size());
    }

    StreamTransform m_transform;
};

Detail::DecodeReadFn g_readFn = nullptr;

ssize_t ReadSome(int fd, void* buf, size_t count)
{
    // A signal may interrupt a read before any data arrives; that is no error, so the call is
    // repeated. A replacement read function must set errno as read(2) does.
    for (;;) {
        const ssize_t n = g_readFn ? g_readFn(fd, buf, count) : ::read(fd, buf, count);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Reads exactly count bytes unless the file ends or fails first.
bool ReadExactly(int fd, void* buf, size_t count)
{
    char* p = static_cast<char*>(buf);
    while (count > 0) {
        const ssize_t n = ReadSome(fd, p, count);
        if (n <= 0) return false;
        p += n;
        count -= size_t(n);
    }
    return true;
}

bool WriteAllFd(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A result of zero counts as failure, since repeating it might loop without progress.
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Closes its descriptor on each return path of DecodeLogFile. Do not copy it: both copies would
// close the same descriptor.
struct Fd
{
    int fd = -1;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

void Print(const std::string& line) { std::cout << line << std::endl; }

} // namespace

FileOutputRes CreateLogEncFileOutput(const std::wstring& location)
{
    auto device = std::make_shared<LogEncFileOutput>(location);
    return FileOutputRes{device, device->FileName()};
}

// The input's type, size and header are checked before the output is opened, so a file rejected
// there leaves an earlier decoded file untouched. A later read or write error leaves the part
// decoded so far.
std::string DecodeLogFile(const std::wstring& inputPath, const std::wstring& outputPath)
{
    Fd in;
    // Without blocking: a named pipe or a device must not hold the decoder for ever.
    in.fd = ::open(fs::path(inputPath).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in.fd < 0) return "Can't open input file";
    struct stat st{};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return "Can't open input file";
    // Four marker bytes and four version bytes are the minimum. A file of exactly 8 bytes is valid
    // and decodes to the byte-order mark alone.
    if (st.st_size < 8) return "Bad size";

    unsigned char header[8];
    if (!ReadExactly(in.fd, header, 4) || !std::equal(header, header + 4, c_logzMarker)) return "Bad header";
    if (!ReadExactly(in.fd, header + 4, 4)) return "Bad version";
    // Each byte is widened before the shift: as a promoted int, a first byte of 0x80 or more would
    // overflow when shifted by 24.
    const std::uint32_t version = (std::uint32_t(header[4]) << 24) | (std::uint32_t(header[5]) << 16) |
                                  (std::uint32_t(header[6]) << 8) | std::uint32_t(header[7]);
    if (version != c_logzVersion) return "Bad version";

    Fd out;
    out.fd = ::open(fs::path(outputPath).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (out.fd < 0) return "Can't open output file";
    // Truncation waits until the descriptor is known to be a regular file, which is why open is
    // not given O_TRUNC.
    if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(out.fd, 0) != 0) return "Can't open output file";
    static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    if (!WriteAllFd(out.fd, bom, sizeof bom)) return "Can't write BOM to output file";

    // One transform for the whole file, outside the loop, because the key stream runs on across
    // blocks.
    StreamTransform transform;
    std::vector<unsigned char> buffer(c_logDecodeBlock);
    for (;;) {
        // Fill the whole block unless the file ends: a short read is not the end.
        size_t got = 0;
        bool eof = false;
        while (got < buffer.size()) {
            const ssize_t n = ReadSome(in.fd, buffer.data() + got, buffer.size() - got);
            if (n < 0) return "Error read block";
            if (n == 0) { eof = true; break; }
            got += size_t(n);
        }
        // With 200000 bytes after the header, the passes handle 131072 and 68928 bytes. If the
        // data ends exactly on a block boundary, the last pass gets nothing and must skip
        // BlockProcess, which asserts a count above zero.
        if (got > 0) {
            Utils::ByteArray plain = transform.BlockProcess(buffer.data(), unsigned(got));
            if (!WriteAllFd(out.fd, plain.Data(), plain.Size())) return "Error write block";
        }
        if (eof) break;
    }
    return {};
}

// Just the last extension goes: "/logs/app.1.log" becomes "/logs/app.1_dc.log".
std::wstring DecodedLogPath(const std::wstring& inputPath)
{
    const fs::path in(inputPath);
    return (in.parent_path() / (in.stem().wstring() + L"_dc.log")).wstring();
}

int LogDecrEntry(const Utils::ArgStringList& args)
{
    if (args.size() != 1) {
        Print("Please, pass scrambled log name as first arg!");
        return -1;
    }
    const std::wstring input = Utils::LocaleStringToUnicode(args.front());
    const std::wstring output = DecodedLogPath(input);
    const std::string error = DecodeLogFile(input, output);
    if (!error.empty()) {
        Print("Error: " + error);
        return 1;
    }
    Print("File saved as " + Utils::UnicodeToLocaleString(output));
    return 0;
}

int LogDecrPathEntry(const Utils::ArgStringList& args)
{
    if (args.size() != 1) {
        Print("Please, pass path with scrambled logs as first arg!");
        return -1;
    }
    const fs::path folder(Utils::LocaleStringToUnicode(args.front()));
    std::vector<fs::path> entries;
    boost::system::error_code ec;
    // The listing is completed before any decoding, because decoding adds files to this same
    // folder. Errors from opening and from advancing both land in ec, and either ends the run
    // before a file is decoded.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) {
        Print("Error: can't list folder '" + folder.string() + "': " + ec.message());
        return 1;
    }
    // In name order, so that a second run reports in the same order. Our own output
    // ("_dc.log") is no input; a file that does not decode is reported and the run goes on.
    std::sort(entries.begin(), entries.end());
    const std::wstring ownSuffix = L"_dc.log";
    int failed = 0;
    for (const fs::path& entry : entries) {
        const std::wstring full = entry.wstring();
        // The length test keeps size() - 4 from wrapping below zero. The match is case-sensitive,
        // and a subfolder named "x.log" passes it, to be reported as an input that can't be
        // opened.
        if (full.size() < 4 || full.compare(full.size() - 4, 4, L".log") != 0) continue;
        if (full.size() >= ownSuffix.size() &&
            full.compare(full.size() - ownSuffix.size(), ownSuffix.size(), ownSuffix) == 0)
            continue;
        const std::wstring output = DecodedLogPath(full);
        const std::string error = DecodeLogFile(full, output);
        if (!error.empty()) {
            Print("Error: " + error + " in " + entry.filename().string());
            ++failed;
            continue;
        }
        Print("File " + entry.filename().string() + " saved as " + Utils::UnicodeToLocaleString(output));
    }
    return failed == 0 ? 0 : 1;
}

namespace Detail {
void SetDecodeReadFnForTest(DecodeReadFn fn) { g_readFn = fn; }
} // namespace Detail

} // namespace KtLogV2
