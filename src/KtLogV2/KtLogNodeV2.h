#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "KtLogV2/ILogRoot.h"
#include "KtLogV2/KtLogStreamV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/StringUtils.h"

namespace KtLogV2 {

class Path;

// How a child's name is chosen.
enum class CtorMode : int
{
    Unique = 0,     // the given name; a clash with a sibling is repaired and reported
    Generator = 1,  // always a numbered name "<name>-<n>", silently
};

// What the death of a handle whose node still has children means.
enum class ChildrenDetach : int
{
    NotExpected = 0,  // reported at Error; in debug mode the process stops
    Expected = 1,     // noted at LogInfo
};

namespace Detail {

// Narrow text inside a wide message is UTF-8: decoded, invalid bytes become U+FFFD.
inline std::wstring WideArg(const std::string& s) { return Utils::Utf8ToUnicode(s); }
inline std::wstring WideArg(std::string_view s) { return Utils::Utf8ToUnicode(std::string(s)); }
inline std::wstring WideArg(const char* s) { return Utils::Utf8ToUnicode(s ? s : ""); }
inline std::wstring WideArg(char* s) { return WideArg(static_cast<const char*>(s)); }
template<class T>
const T& WideArg(const T& v) { return v; }

// A narrow (UTF-8) record text as the record's wide text: one direct conversion.
std::wstring NarrowText(std::string_view text);

} // namespace Detail

// A handle on one node of the process log tree. Each component makes its own child
// under its owner's handle. Writing is allowed from any thread; creation, copies and
// destruction belong to the owning component, and the destruction must not race with
// use. Every use of a destroyed handle is fatal ("Log node(0x...) is dead").
class Log
{
public:
    class Impl;

    // The root node of `root`; made once by the log root itself.
    Log(ILogRoot& root, const std::string& name);
    // A child of `parent`'s node, on the same root. The final name may differ from
    // `name` (see CtorMode); a bad name is fatal.
    Log(const Log& parent, const std::string& name, CtorMode mode = CtorMode::Unique,
        ChildrenDetach detach = ChildrenDetach::NotExpected);
    // A second owner of the same node.
    Log(const Log& other) = default;
    Log& operator=(const Log&) = delete;
    ~Log();

    void AssertAlive() const
    {
        if (m_alive != c_aliveMarker) DeadHandle();
    }

    // Whether the node writes records of this level (1 .. 32); level <= 0 is fatal.
    bool Active(std::int16_t level) const
    {
        AssertAlive();
        return NodeActive(level);
    }
    bool Active(const Tag& tag) const { return Active(tag.Level()); }

    std::string FullName() const;

    // Sets this node's mask (and, when recursive, every descendant's), ignoring the
    // configuration; writes "Set level '...'" at LogInfo first.
    void SetLevel(std::uint32_t mask, bool recursive);
    // The same without record or lock of its own; with `tryConfig` each node takes its
    // configured mask when there is one. Returns whether this node had one. Callers
    // hold the root mutex.
    bool SetLevel(std::uint32_t mask, bool recursive, bool tryConfig);

    // Formats with fmt syntax ("{}") and writes one record when the tag is active.
    // Inactive: no formatting, no allocation. A message that fails to format writes
    // "Unable to format string '...' for N args" at LogError instead. Without
    // arguments the message is written verbatim. Narrow text is UTF-8.
    template<class... A>
    void Add(const Tag& tag, const char* pMsg, const A&... args) const
    {
        ESS_ASSERT(pMsg != nullptr);
        AssertAlive();
        if (!NodeActive(tag.Level())) return;
        if constexpr (sizeof...(A) == 0) Put(tag, Detail::NarrowText(pMsg), false);
        else AddFormatted(tag, pMsg, args...);
    }

    template<class... A>
    void Add(const Tag& tag, const wchar_t* pMsg, const A&... args) const
    {
        ESS_ASSERT(pMsg != nullptr);
        AssertAlive();
        if (!NodeActive(tag.Level())) return;
        if constexpr (sizeof...(A) == 0) Put(tag, std::wstring(pMsg), false);
        else AddFormatted(tag, pMsg, args...);
    }

    // One finished text as a record.
    void Put(const Tag& tag, const std::wstring& text, bool checkActivity) const;
    // Like Add without arguments.
    void Put(const char* pData, const Tag& tag) const;

    // A stream that writes one record when its last copy dies; without body when the
    // tag is inactive now.
    Stream MakeStream(const Tag& tag) const;
    // Passes a stream to `fn` when the tag is active.
    void PutWith(const Tag& tag, const std::function<void(Stream&)>& fn) const;

private:
    static constexpr std::uint32_t c_aliveMarker = 0xC10A9901;

    [[noreturn]] void DeadHandle() const;
    bool NodeActive(std::int16_t level) const;

    template<class... A>
    void AddFormatted(const Tag& tag, const char* pMsg, const A&... args) const
    {
        fmt::memory_buffer text;   // short records stay on the stack
        try {
            fmt::format_to(fmt::appender(text), fmt::runtime(pMsg), args...);
        } catch (const std::exception&) {
            Add(StdTags::LogError, "Unable to format string '{}' for {} args", pMsg,
                unsigned(sizeof...(A)));
            return;
        }
        Put(tag, Detail::NarrowText(std::string_view(text.data(), text.size())), false);
    }

    template<class... A>
    void AddFormatted(const Tag& tag, const wchar_t* pMsg, const A&... args) const
    {
        std::wstring text;
        try {
            text = fmt::format(fmt::runtime(std::wstring_view(pMsg)), Detail::WideArg(args)...);
        } catch (const std::exception&) {
            Add(StdTags::LogError, L"Unable to format string '{}' for {} args", pMsg,
                unsigned(sizeof...(A)));
            return;
        }
        Put(tag, text, false);
    }

    std::uint32_t m_alive;
    std::shared_ptr<Impl> m_node;
};

// A node of the log tree. Reached only through Log handles; the tree structure is
// changed only under the root mutex, the mask is read without lock on any thread.
class Log::Impl
{
public:
    enum class LevelSrc { Inherited = 0, Config = 1 };

    Impl(ILogRoot& root, std::shared_ptr<Impl> parent, const std::string& name,
         CtorMode mode, ChildrenDetach detach, const void* owner);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool Active(std::int16_t level) const
    {
        ESS_ASSERT(level > 0);
        return (m_level.load(std::memory_order_relaxed) >> ((level - 1) % 32)) & 1u;
    }
    std::uint32_t Mask() const { return m_level.load(); }
    bool SetLevel(std::uint32_t mask, bool recursive, bool tryConfig);

    ILogRoot& Root() const { return m_root; }
    const Path& GetPath() const { return *m_path; }
    const std::string& FullName() const;
    const std::string& Name() const;

    void AddChild(Impl* pC);
    std::string VerifyAndMakeName(const std::string& origName, bool generator);
    bool HasChild(const std::string& name) const;
    void RemoveChild(Impl* pC);

    void HandleDestruction(unsigned remaining) const;
    void Put(const Tag& tag, const std::wstring& text, bool checkActivity) const;

    // Streams hold counted references; a node destroyed while one remains is fatal.
    void AddStreamRef() const { m_streamRefs.fetch_add(1); }
    void ReleaseStreamRef() const { m_streamRefs.fetch_sub(1); }

private:
    LevelSrc Init(const std::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode);
    std::string ChildrenText(bool full) const;
    void DumpTree(int depth, std::vector<std::string>& lines) const;

    ILogRoot& m_root;
    std::shared_ptr<const Path> m_path;
    const ChildrenDetach m_detach;
    std::atomic<std::uint32_t> m_level{0};
    std::shared_ptr<Impl> m_parent;
    std::vector<Impl*> m_children;
    std::uint32_t m_nameCounter = 0;
    mutable std::atomic<int> m_streamRefs{0};
};

inline bool Log::NodeActive(std::int16_t level) const { return m_node->Active(level); }

} // namespace KtLogV2
