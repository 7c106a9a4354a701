#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ESS/Assert.h"
#include "KtLogV2/ILogRoot.h"

namespace KtLogV2 {

// Levels of tags lie in 1 .. c_logLevelCount - 1; level n is bit n-1 of a node's mask.
inline constexpr int c_logLevelCount = 32;

// A level and a name for records. The level decides whether a node writes the record;
// the name is what the record carries. Any thread; the name is fixed at construction
// or on first use (under the root mutex) and never changes. Bad levels and empty
// names are fatal.
class Tag
{
public:
    // The static text is not copied: it must outlive the tag.
    constexpr Tag(std::int16_t level, const char* pChName, bool noTrim = false)
        : m_level(CheckedLevel(level)), m_nameFilled(CheckedStaticName(pChName)),
          m_pName(pChName), m_noTrim(noTrim) {}
    Tag(std::int16_t level, const std::string& name, bool noTrim = false);
    Tag(const Tag& other);
    Tag& operator=(const Tag&) = delete;
    virtual ~Tag();

    std::int16_t Level() const { return m_level; }
    bool NoTrim() const { return m_noTrim; }
    // Derives the name from the most-derived class on first use when none was given.
    const char* Name(RootMutex& mutex) const;

protected:
    // For subclasses that set the level themselves and name themselves after their class.
    Tag() = default;
    void SetLevel(std::int16_t level);
    void FillName(const std::string* pName, const char* pChName) const;

private:
    static constexpr std::int16_t CheckedLevel(std::int16_t level)
    {
        ESS_ASSERT((level > 0) && (level < c_logLevelCount));
        return level;
    }
    static constexpr bool CheckedStaticName(const char* pChName)
    {
        const std::string* pName = nullptr;
        ESS_ASSERT((pName != nullptr) || (pChName != nullptr));
        ESS_ASSERT(pChName[0] != 0);
        return true;
    }
    std::string DefaultName() const;

    std::int16_t m_level = 0;
    mutable std::atomic<bool> m_nameFilled{false};
    mutable const char* m_pName = nullptr;
    // Heap-held so the constant-initialised tags need no string of their own.
    mutable std::unique_ptr<std::string> m_name;
    bool m_noTrim = false;
};

// Level User (16), named after its most-derived class: UserTag gives "User", a
// subclass TagPacket gives "Packet".
class UserTag : public Tag
{
public:
    UserTag() { SetLevel(16); }
};

// The standard tags, one per standard level. Constant-initialised, so they are usable
// from any static initialiser, and never destroyed.
namespace StdTags {
extern const Tag& Important;    // 1
extern const Tag& Error;        // 2
extern const Tag& LogError;     // 3
extern const Tag& LogTraceOnce; // 4
extern const Tag& Warning;      // 5
extern const Tag& LogInfo;      // 6
extern const Tag& Info;         // 7
extern const Tag& LogTrace;     // 8
} // namespace StdTags

inline constexpr std::int16_t c_levelUser = 16;

// The name of a level in the level table ("Off", "Error", ... "User"), or its decimal
// number when the table has no row for it.
std::string LevelName(std::int16_t level);
// Mask of levels 1 .. n: 0 for n < 1, all 32 bits for n >= 32.
std::uint32_t LevelMaskFromLevel(std::int16_t level);
// "Off", "<name of n>]" for levels 1 .. n, else "0x0000000f (LogTraceOnce/...)".
std::string LevelMaskAsHighestLevel(std::uint32_t mask);
// Names of the set levels, highest first, joined by "/".
std::string MaskToLevelList(std::uint32_t mask);

} // namespace KtLogV2
