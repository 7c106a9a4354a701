/*
 * Keeps a message object's delayed calls, each as a timer paired with its function. A tick reaches
 * the owner's OnDelayTimer, which posts a message that calls RunItem with the timer's address, so
 * the function runs as a message of the owner. That address is the lookup key, so a one-shot item
 * must stay listed until its posted call has run.
 */
#include "iCore/DelayRunner.h"

#include "iCore/IcoreAssert.h"
#include "iCore/MsgTimer.h"

namespace iCore {

// A delayed call: its timer is the item's identity at the owner.
class MsgObject::DelayRunner::Item : public MsgTimer
{
public:
    Item(MsgObject& owner, const boost::function<void()>& fn, bool repeating) : m_fn(fn), m_repeating(repeating)
    {
        InitOwner(&owner);
        BindEvent(&owner, &MsgObject::OnDelayTimer);
    }
    ~Item() override { m_fn.clear(); }

    boost::function<void()> m_fn;
    bool m_repeating;
};

MsgObject::DelayRunner::DelayRunner(MsgObject& owner) : m_owner(owner) {}

MsgObject::DelayRunner::~DelayRunner() = default;

void MsgObject::DelayRunner::Add(const boost::function<void()>& fn, int delayMs, bool repeat)
{
    ICORE_ASSERT_TEXT(fn, "fn");
    ICORE_ASSERT_TEXT(delayMs > 0, "delayMs > 0");
    auto item = std::make_unique<Item>(m_owner, fn, repeat);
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
            // Searches again because fn may have added items and so reallocated the vector, which
            // would leave the iterator found before the call dangling.
            auto j = findItem();
            if (j != list.end()) list.erase(j);
        }
    } remove{repeating, find, m_list};
    fn();
}

} // namespace iCore
