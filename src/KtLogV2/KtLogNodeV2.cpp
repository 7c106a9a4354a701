/*
 * Keeps the tree of log nodes and passes their records to the log root. Handles share a node
 * through a shared pointer; a child node owns a reference to its parent, while the parent lists
 * its children by plain pointer, so a parent outlives its children and no ownership cycle forms.
 * Nodes are created and destroyed under the root mutex, which one thread must be able to take
 * again while holding it. A record goes from the handle, which usually tests its level, to the
 * node, which adds tag name and path, and on to the root.
 */
#include "KtLogV2/KtLogNodeV2.h"

#include <algorithm>

#include "KtLogV2/KtLogPathV2.h"
#include "KtLogV2/KtLogRecordV2.h"
#include "Platform/Base/WideText.h"

namespace KtLogV2 {

namespace {

using Lock = std::lock_guard<RootMutex>;

std::wstring Widen(const std::string& s) { return Utils::Utf8ToUnicode(s); }

// A counted reference from a stream's sink to its node.
class NodeRef
{
public:
    // Counts, but does not keep the node alive; the count lets ~Impl detect a stream that outlived
    // its node. There is no move constructor, so moving a sink also adds a reference, which the
    // source's destructor gives back.
    explicit NodeRef(const Log::Impl* p) : m_pIntf(p) { if (m_pIntf) m_pIntf->AddStreamRef(); }
    NodeRef(const NodeRef& o) : m_pIntf(o.m_pIntf) { if (m_pIntf) m_pIntf->AddStreamRef(); }
    NodeRef& operator=(const NodeRef&) = delete;
    ~NodeRef() { if (m_pIntf) m_pIntf->ReleaseStreamRef(); }
    const Log::Impl& operator*() const
    {
        ESS_ASSERT(m_pIntf);
        return *m_pIntf;
    }

private:
    const Log::Impl* m_pIntf;
};

} // namespace

// ---------------------------------------------------------------- handle

Log::Log(ILogRoot& root, const std::string& name) : m_alive(c_aliveMarker)
{
    Lock lock(root.GetMutex());
    m_node = std::make_shared<Impl>(root, nullptr, name, CtorMode::Unique,
                                    ChildrenDetach::NotExpected, this);
}

Log::Log(const Log& parent, const std::string& name, CtorMode mode, ChildrenDetach detach)
    : m_alive(c_aliveMarker)
{
    ILogRoot& root = parent.m_node->Root();
    // Held through the node's whole construction, so that no sibling can take the name between the
    // check in VerifyAndMakeName and the entry in AddChild.
    Lock lock(root.GetMutex());
    m_node = std::make_shared<Impl>(root, parent.m_node, name, mode, detach, this);
}

Log::~Log()
{
    const Impl* px = m_node.get();
    ESS_ASSERT(px != 0);
    {
        Lock lock(m_node->Root().GetMutex());
        long counter = m_node.use_count();
        ESS_ASSERT(counter >= 1);
        m_node->HandleDestruction(unsigned(counter - 1));
        m_alive = 0;
    }
    m_node.reset();
}

void Log::DeadHandle() const
{
    ESS_HALT(Widen(fmt::format("Log node({}) is dead", fmt::ptr(this))));
}

std::string Log::FullName() const
{
    AssertAlive();
    return m_node->FullName();
}

void Log::SetLevel(std::uint32_t mask, bool recursive)
{
    AssertAlive();
    Lock lock(m_node->Root().GetMutex());
    // Written before the change, so the old mask decides whether the record appears: switching
    // LogInfo on leaves no trace here, switching it off does.
    Add(StdTags::LogInfo, "Set level '{}'{}", LevelMaskAsHighestLevel(mask),
        std::string(recursive ? " recursive" : ""));
    m_node->SetLevel(mask, recursive, false);
}

bool Log::SetLevel(std::uint32_t mask, bool recursive, bool tryConfig)
{
    return m_node->SetLevel(mask, recursive, tryConfig);
}

std::wstring Detail::NarrowText(std::string_view text)
{
    // Valid UTF-8 (nearly every record) converts directly; the rest takes the codec.
    std::wstring wide;
    if (Platform::TryUtf8ToWide(text, wide)) return wide;
    return Utils::LocaleStringToUnicode(std::string(text));
}

void Log::Put(const Tag& tag, const std::wstring& text, bool checkActivity) const
{
    AssertAlive();
    m_node->Put(tag, text, checkActivity);
}

void Log::Put(const char* pData, const Tag& tag) const
{
    ESS_ASSERT(pData != 0);
    Add(tag, pData);
}

Stream Log::MakeStream(const Tag& tag) const
{
    AssertAlive();
    if (!NodeActive(tag.Level())) return Stream();
    NodeRef ref(m_node.get());
    tag.Name(m_node->Root().GetMutex());
    // The sink can outlive the caller's tag, so it carries a copy. It puts without a level test: a
    // mask changed after this point does not stop the record.
    Tag copy(tag);
    return Stream([ref, copy](const std::wstring& text) { (*ref).Put(copy, text, false); });
}

void Log::PutWith(const Tag& tag, const std::function<void(Stream&)>& fn) const
{
    AssertAlive();
    if (!NodeActive(tag.Level())) return;
    // The level is tested again inside, so fn gets a stream without body if the mask changed in
    // between.
    Stream s = MakeStream(tag);
    fn(s);
}

// ---------------------------------------------------------------- node

Log::Impl::Impl(ILogRoot& root, std::shared_ptr<Impl> parent, const std::string& name,
                CtorMode mode, ChildrenDetach detach, const void* owner)
    : m_root(root), m_detach(detach)
{
    LevelSrc src = Init(parent, name, mode);
    ESS_ASSERT(m_path != nullptr);
    ESS_ASSERT(m_parent.get() == parent.get());
    if (Active(StdTags::LogInfo.Level())) {
        Put(StdTags::LogInfo,
            Widen(fmt::format("ctor({}), lev '{}' {}", fmt::ptr(owner),
                              LevelMaskAsHighestLevel(Mask()),
                              src == LevelSrc::Config ? "from config" : "inherited")),
            false);
    }
}

Log::Impl::LevelSrc Log::Impl::Init(const std::shared_ptr<Impl>& parent, const std::string& name,
                                    CtorMode mode)
{
    ESS_ASSERT((mode == CtorMode::Unique) || (mode == CtorMode::Generator));
    m_parent = parent;
    std::string finalName;
    if (parent) {
        finalName = parent->VerifyAndMakeName(name, mode == CtorMode::Generator);
    } else {
        ESS_ASSERT(mode == CtorMode::Unique);
        finalName = name;
    }
    m_path = std::make_shared<const Path>(parent ? parent->m_path : nullptr, finalName);
    // Needs m_path, as the configuration is looked up by the final name: a generated "Call-0" is
    // not found under an entry for "Call". Without an entry the node copies its parent's present
    // mask, the root node takes all 32 levels; later changes of the parent arrive only through a
    // recursive SetLevel.
    bool fromConfig = SetLevel(parent ? parent->Mask() : 0xFFFFFFFFu, false, true);
    // Listed last, after every step that can throw: a node whose construction failed
    // must not stay in its parent's list.
    if (parent) parent->AddChild(this);
    return fromConfig ? LevelSrc::Config : LevelSrc::Inherited;
}

Log::Impl::~Impl()
{
    Lock lock(m_root.GetMutex());
    if (!m_children.empty()) {
        ESS_HALT(Widen(fmt::format("Node '{}' dtor -- there is {} children", FullName(),
                                   m_children.size())));
    }
    if (int refs = m_streamRefs.load(); refs != 0) {
        ESS_HALT(Widen(fmt::format("~SafeRefServer {} TYPE {{KtLogV2::Log::Impl}} NAME {}",
                                   refs, FullName())));
    }
    Put(StdTags::LogInfo, L"dtor", true);
    // The order matters: dropping the reference may destroy the parent, whose destructor halts if
    // this node is still listed. The explicit reset also makes this happen under the lock, which
    // is released before the members are destroyed; the parent's destructor then locks the mutex a
    // second time on this thread.
    if (m_parent) {
        m_parent->RemoveChild(this);
        m_parent.reset();
    }
}

const std::string& Log::Impl::FullName() const { return m_path->FullName(); }
const std::string& Log::Impl::Name() const { return m_path->Name(); }

bool Log::Impl::SetLevel(std::uint32_t mask, bool recursive, bool tryConfig)
{
    bool found = false;
    if (tryConfig) {
        if (std::optional<std::uint32_t> configured = m_root.LevelForPath(*m_path)) {
            mask = *configured;
            found = true;
        }
    }
    m_level.exchange(mask);
    if (recursive) {
        // Passes on the mask that this node ended up with. With tryConfig and an entry for R.App
        // only, R takes the given mask, R.App its own entry, and a child of R.App without an entry
        // takes that of R.App.
        for (Impl* child : m_children) child->SetLevel(mask, true, tryConfig);
    }
    return found;
}

void Log::Impl::AddChild(Impl* pC)
{
    ESS_ASSERT(pC != 0 && pC->m_path);
    ESS_ASSERT(!HasChild(pC->Name()));
    m_children.push_back(pC);
}

std::string Log::Impl::VerifyAndMakeName(const std::string& origName, bool generator)
{
    std::string base = origName.empty() ? "log" : origName;
    bool clash = false;
    if (!generator) {
        ESS_ASSERT(!origName.empty());
        if (!HasChild(origName)) return origName;
        base = origName + "_err";
        clash = true;
    }
    std::string candidate;
    do {
        // One counter serves all names under this parent and does not restart: generated "Call"
        // and "Line" become "Call-0" and "Line-1", then a clash on "Net" gives "Net_err-2". The
        // loop passes over numbered names that a sibling already bears.
        std::uint32_t n = m_nameCounter++;
        candidate = fmt::format("{}-{}", base, n);
    } while (HasChild(candidate));
    if (clash && Active(StdTags::LogError.Level())) {
        Put(StdTags::LogError,
            Widen(fmt::format("Unique name '{}' conflict, use '{}' instead", origName, candidate)),
            false);
    }
    return candidate;
}

bool Log::Impl::HasChild(const std::string& name) const
{
    ESS_ASSERT(!name.empty());
    return std::any_of(m_children.begin(), m_children.end(),
                       [&](const Impl* c) { return c->Name() == name; });
}

void Log::Impl::RemoveChild(Impl* pC)
{
    ESS_ASSERT(pC != 0);
    auto it = std::find(m_children.begin(), m_children.end(), pC);
    if (it == m_children.end()) {
        ESS_HALT(Widen(fmt::format("For node '{}' can't remove child '{}'", FullName(),
                                   pC->FullName())));
    }
    m_children.erase(it);
}

void Log::Impl::DumpTree(int depth, std::vector<std::string>& lines) const
{
    lines.push_back(fmt::format("{:<20} = {}", std::string(size_t(4 * depth), ' ') + Name(),
                                LevelMaskAsHighestLevel(Mask())));
    for (const Impl* c : m_children) c->DumpTree(depth + 1, lines);
}

std::string Log::Impl::ChildrenText(bool full) const
{
    if (m_children.empty()) return "no children";
    std::string list;
    if (full) {
        std::vector<std::string> lines;
        DumpTree(0, lines);
        for (size_t i = 0; i < lines.size(); ++i) list += (i ? "\n" : "") + lines[i];
    } else {
        for (size_t i = 0; i < m_children.size() && i < 2; ++i)
            list += (i ? "\n" : "") + m_children[i]->Name();
        if (m_children.size() >= 3) list += "\n...";
    }
    return fmt::format("{} children\n{}", m_children.size(), list);
}

void Log::Impl::HandleDestruction(unsigned remaining) const
{
    if (remaining == 0) return;
    const Tag* tag = &StdTags::LogInfo;
    bool full = false;
    // Each child holds one reference, so remaining is the other handles plus the children. One
    // handle with two children: use_count 3, remaining 2, no handle left, hence the error with the
    // full tree. With a second handle remaining is 3, and the text says "1 copy remains" at
    // LogInfo.
    if (!m_children.empty() && m_children.size() >= remaining &&
        m_detach == ChildrenDetach::NotExpected) {
        tag = &StdTags::Error;
        full = true;
    }
    std::string text = fmt::format("dtor: {} copy remains + {}",
                                   unsigned(remaining - m_children.size()), ChildrenText(full));
    Put(*tag, Widen(text), true);
    // Independent of the mask: the process stops even when the node does not write the Error
    // record.
    if (full && m_root.DebugMode()) {
        ESS_HALT(Widen(fmt::format("KtLog detached children, node {}; {}", FullName(), text)));
    }
}

void Log::Impl::Put(const Tag& tag, const std::wstring& text, bool checkActivity) const
{
    // Callers that have already tested the level pass false, so a mask changed meanwhile cannot
    // drop their record.
    if (checkActivity && !Active(tag.Level())) return;
    const char* name = tag.Name(m_root.GetMutex());
    LogRecord record(m_root, tag.Level(), name, tag.NoTrim(), FullName(), text);
    m_root.PutRecord(record);
}

} // namespace KtLogV2
