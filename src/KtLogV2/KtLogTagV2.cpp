/*
 * Implements the tags that give records a level and a name, and turns levels and level masks into
 * text. A name is either given at construction or derived from the class on the first Name call,
 * and an atomic flag tells readers that it is ready. The standard tags are constant-initialised
 * from static texts, and one level table serves the name and legacy lookups.
 */
#include "KtLogV2/KtLogTagV2.h"

#include <cctype>
#include <typeinfo>

#include "ESS/Exception.h"
#include "KtLogV2/KtLogLevelCfgV2.h"
#include "Utils/Core/IntToString.h"

namespace KtLogV2 {

// ---------------------------------------------------------------- Tag

Tag::Tag(std::int16_t level, const std::string& name, bool noTrim) : m_noTrim(noTrim)
{
    SetLevel(level);
    FillName(&name, nullptr);
}

Tag::Tag(const Tag& other)
    : m_level(other.m_level), m_nameFilled(other.m_nameFilled.load()), m_noTrim(other.m_noTrim)
{
    if (other.m_name) m_name = std::make_unique<std::string>(*other.m_name);
    // A name held on the heap must be re-pointed to this tag's own copy, or it would dangle once
    // the other tag dies. Static text is shared. An unfilled name stays unfilled, and the copy
    // derives its own later.
    bool ownText = other.m_name && other.m_pName == other.m_name->c_str();
    m_pName = ownText ? m_name->c_str() : other.m_pName;
}

Tag::~Tag() = default;

void Tag::SetLevel(std::int16_t level) { m_level = CheckedLevel(level); }

void Tag::FillName(const std::string* pName, const char* pChName) const
{
    ESS_ASSERT(!m_nameFilled.load());
    ESS_ASSERT((pName != nullptr) || (pChName != nullptr));
    if (pName != nullptr) {
        ESS_ASSERT(!pName->empty());
        m_name = std::make_unique<std::string>(*pName);
        m_pName = m_name->c_str();
    } else {
        ESS_ASSERT(pChName[0] != 0);
        m_pName = pChName;
    }
    // Set after m_pName, because Name reads the pointer without the mutex as soon as it sees the
    // flag.
    m_nameFilled.exchange(true);
}

const char* Tag::Name(RootMutex& mutex) const
{
    if (!m_nameFilled.load()) {
        std::lock_guard<RootMutex> lock(mutex);
        // Second look under the mutex: another thread may have filled the name meanwhile, and
        // FillName is fatal on a second call.
        if (!m_nameFilled.load()) {
            std::string name = DefaultName();
            FillName(&name, nullptr);
        }
    }
    ESS_ASSERT(m_pName != nullptr);
    return m_pName;
}

std::string Tag::DefaultName() const
{
    // typeid sees the most-derived class only once construction has finished, which is why the
    // name is derived on first use and not in the base constructor.
    std::string name = ESS::CleanTypeName(typeid(*this).name());
    size_t pos = name.rfind("::");
    if (pos != std::string::npos) name = name.substr(pos + 2);
    // Too short to hold "Tag" and anything else, so a class called just "Tag" keeps its name
    // instead of becoming empty.
    if (name.size() < 4) return name;
    // The capital marks a real prefix: "TagPacket" becomes "Packet", while "Tagged" stays whole.
    if (name.compare(0, 3, "Tag") == 0 && std::isupper(static_cast<unsigned char>(name[3])))
        return name.substr(3);
    if (name.compare(name.size() - 3, 3, "Tag") == 0) return name.substr(0, name.size() - 3);
    return name;
}

// ---------------------------------------------------------------- standard tags

namespace {

struct StdTagBlock
{
    Tag important{1, "Important"};
    Tag error{2, "Error"};
    Tag logError{3, "LogError"};
    Tag logTraceOnce{4, "LogTraceOnce"};
    Tag warning{5, "Warning"};
    Tag logInfo{6, "LogInfo"};
    Tag info{7, "Info"};
    Tag logTrace{8, "LogTrace"};
};

// Keeps the block out of the exit-time destructors: records may still be written
// while other static objects are destroyed.
union StdTagHolder
{
    StdTagBlock block;
    constexpr StdTagHolder() : block() {}
    ~StdTagHolder() {}
};

constinit StdTagHolder g_stdTags;

} // namespace

namespace StdTags {
constinit const Tag& Important = g_stdTags.block.important;
constinit const Tag& Error = g_stdTags.block.error;
constinit const Tag& LogError = g_stdTags.block.logError;
constinit const Tag& LogTraceOnce = g_stdTags.block.logTraceOnce;
constinit const Tag& Warning = g_stdTags.block.warning;
constinit const Tag& LogInfo = g_stdTags.block.logInfo;
constinit const Tag& Info = g_stdTags.block.info;
constinit const Tag& LogTrace = g_stdTags.block.logTrace;
} // namespace StdTags

// ---------------------------------------------------------------- level table and mask texts

namespace {

struct LevelInfo
{
    std::int16_t level;
    const char* name;
    bool isPublic;
    std::int16_t legacyMode;
};

constexpr LevelInfo c_levelInfoTable[] = {
    {0, "Off", true, 0},
    {1, "Important", false, 0},
    {2, "Error", true, 1},
    {3, "LogError", false, 0},
    {4, "LogTraceOnce", false, 0},
    {5, "Warning", true, 2},
    {6, "LogInfo", false, 0},
    {7, "Info", true, 3},
    {8, "LogTrace", false, 0},
    {16, "User", true, 4},
};

} // namespace

std::string LevelName(std::int16_t level)
{
    for (const LevelInfo& row : c_levelInfoTable)
        if (row.level == level) return row.name;
    return std::to_string(level);
}

std::optional<std::int16_t> LegacyLevelToNewLevel(std::int16_t legacyMode)
{
    // Rows that are not public also carry mode 0, so the flag keeps them from matching; mode 0
    // finds "Off" and mode 2 gives level 5.
    for (const LevelInfo& row : c_levelInfoTable)
        if (row.isPublic && row.legacyMode == legacyMode) return row.level;
    return std::nullopt;
}

std::uint32_t LevelMaskFromLevel(std::int16_t level)
{
    if (level < 1) return 0;
    // Shifting a 32-bit value by 32 is undefined, so the full mask is returned directly. Below
    // that, level 3 gives (1 << 3) - 1 = 7, bits 0 to 2.
    if (level >= 32) return 0xFFFFFFFFu;
    return (1u << level) - 1;
}

std::string MaskToLevelList(std::uint32_t mask)
{
    std::string out;
    // Bit n stands for level n + 1, so mask 0x5 gives "LogError/Important".
    for (int bit = 31; bit >= 0; --bit) {
        if (!(mask & (1u << bit))) continue;
        if (!out.empty()) out += '/';
        out += LevelName(std::int16_t(bit + 1));
    }
    return out;
}

std::string LevelMaskAsHighestLevel(std::uint32_t mask)
{
    if (mask == 0) return LevelName(0);
    // Levels 1 .. n exactly: mask + 1 is a power of two (or wraps to 0 for all bits).
    if ((mask & (mask + 1)) == 0) {
        // Counts the bits of the unbroken run: 0x1f gives 5 and thus "Warning]". Mask 0x5 does not
        // get here, as 5 & 6 is 4.
        std::int16_t n = 0;
        for (std::uint32_t m = mask; m; m >>= 1) ++n;
        return LevelName(n) + "]";
    }
    return Utils::IntToHexString(mask, true, 4) + " (" + MaskToLevelList(mask) + ")";
}

} // namespace KtLogV2
