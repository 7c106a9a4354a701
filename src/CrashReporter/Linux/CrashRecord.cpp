/*
 * Packs the crash facts into one flat byte string and unpacks them again. The blob carries no
 * field names or tags, so EncodeFacts and DecodeFacts must handle the fields in exactly the same
 * order. Numbers are 32-bit in host byte order, and strings are a length followed by UTF-8 or raw
 * bytes.
 */
#include "CrashReporter/Linux/CrashRecord.h"

#include <cstring>

#include "Utils/Core/StringUtils.h"

namespace CrashReporter::Linux {

namespace {

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

void PutStr(std::string& out, const std::string& s)
{
    PutU32(out, uint32_t(s.size()));
    out += s;
}

class Reader
{
public:
    explicit Reader(const std::string& data) : m_data(data) {}

    bool U32(uint32_t& v)
    {
        // m_pos never passes the end, so the subtraction cannot wrap around.
        if (m_data.size() - m_pos < sizeof v) return false;
        std::memcpy(&v, m_data.data() + m_pos, sizeof v);
        m_pos += sizeof v;
        return true;
    }
    bool Str(std::string& s)
    {
        uint32_t n = 0;
        // Comparing with the bytes left, not with m_pos + n, keeps a huge length from overflowing
        // the sum.
        if (!U32(n) || m_data.size() - m_pos < n) return false;
        s.assign(m_data, m_pos, n);
        m_pos += n;
        return true;
    }
    bool AtEnd() const { return m_pos == m_data.size(); }

private:
    const std::string& m_data;
    size_t m_pos = 0;
};

} // namespace

std::string EncodeFacts(const CrashFacts& f)
{
    std::string out;
    PutStr(out, Utils::UnicodeToUtf8(f.reportDir));
    PutU32(out, f.fullDump ? 1 : 0);
    PutStr(out, f.programPath);
    PutStr(out, f.banner);
    PutStr(out, f.fullVersion);
    PutStr(out, f.ciJobUrl);
    PutU32(out, uint32_t(f.attachments.size()));
    for (const Attachment& a : f.attachments) {
        PutStr(out, Utils::UnicodeToUtf8(a.path));
        PutStr(out, a.name);
    }
    return out;
}

bool DecodeFacts(const std::string& blob, CrashFacts& f)
{
    Reader r(blob);
    std::string dir;
    uint32_t full = 0, count = 0;
    // On failure f may already hold some decoded strings, so callers must not use it.
    if (!r.Str(dir) || !r.U32(full) || !r.Str(f.programPath) || !r.Str(f.banner) || !r.Str(f.fullVersion) ||
        !r.Str(f.ciJobUrl) || !r.U32(count))
        return false;
    f.reportDir = Utils::Utf8ToUnicode(dir);
    f.fullDump = full != 0;
    f.attachments.clear();
    for (uint32_t i = 0; i < count; ++i) {
        std::string path, name;
        if (!r.Str(path) || !r.Str(name)) return false;   // a count the bytes cannot hold ends here
        f.attachments.push_back({Utils::Utf8ToUnicode(path), name});
    }
    // Leftover bytes mean the two sides disagree about the layout, so they count as failure.
    return r.AtEnd();
}

} // namespace CrashReporter::Linux
