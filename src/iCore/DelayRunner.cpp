#include "iCore/DelayRunner.h"

#include "iCore/IcoreAssert.h"
#include "iCore/MsgTimer.h"

namespace iCore {

// Takes the ticks of the delayed calls and hands them to the owner on its thread. The
// runner deletes it after the items, so every item's timer has stopped before the tick
// receiver begins to die; the owner itself is already being destroyed at that point, and
// a tick in flight must never reach it then.
class MsgObject::DelayRunner::Target : public MsgObject
{
public:
    explicit Target(MsgObject& owner) : MsgObject(owner.getMsgThread()), m_owner(owner) {}
    void OnTick(IMsgTimer* t) { m_owner.OnDelayTimer(t); }

private:
    MsgObject& m_owner;
};

// A delayed call: its timer is the item's identity at the owner.
class MsgObject::DelayRunner::Item : public MsgTimer
{
public:
    Item(MsgObject& owner, Target& target, const boost::function<void()>& fn, bool repeating)
        : m_fn(fn), m_repeating(repeating)
    {
        InitOwner(&target);
        BindEvent(&target, &Target::OnTick);
        SetName(TimerOwnerInformation(&owner));
    }
    ~Item() override
    {
        Stop();  // before the timer part begins to die
        m_fn.clear();
    }

    boost::function<void()> m_fn;
    bool m_repeating;
};

MsgObject::DelayRunner::DelayRunner(MsgObject& owner) : m_owner(owner) {}

MsgObject::DelayRunner::~DelayRunner()
{
    m_list.clear();
    m_target.reset();
}

void MsgObject::DelayRunner::Add(const boost::function<void()>& fn, int delayMs, bool repeat)
{
    ICORE_ASSERT_TEXT(fn, "fn");
    ICORE_ASSERT_TEXT(delayMs > 0, "delayMs > 0");
    if (!m_target) m_target = std::make_unique<Target>(m_owner);
    auto item = std::make_unique<Item>(m_owner, *m_target, fn, repeat);
    item->Start(static_cast<unsigned>(delayMs), repeat);  // throws for a bad interval: nothing added
    m_list.push_back(std::move(item));
}

void MsgObject::DelayRunner::RunItem(IMsgTimer* t)
{
    auto find = [this, t] {
        auto i = m_list.begin();
        while (i != m_list.end() && static_cast<IMsgTimer*>(i->get()) != t) ++i;
        return i;
    };
    auto i = find();
    ICORE_ASSERT_TEXT(i != m_list.end(), "i != m_list.end()");
    const bool repeating = (*i)->m_repeating;
    boost::function<void()> fn = (*i)->m_fn;  // the call may add items and move the list
    struct RemoveOneShot
    {
        bool repeating;
        decltype(find)& findItem;
        std::vector<std::unique_ptr<Item>>& list;
        ~RemoveOneShot()
        {
            if (repeating) return;
            auto j = findItem();
            if (j != list.end()) list.erase(j);
        }
    } remove{repeating, find, m_list};
    fn();
}

} // namespace iCore
