#pragma once
#include <memory>
#include <vector>

#include <boost/function.hpp>

#include "iCore/MsgObject.h"

namespace iCore {

// The delayed calls of one message object, each on a timer of its own. Object's thread
// only. Deleting the runner stops every call it still holds.
class MsgObject::DelayRunner
{
public:
    explicit DelayRunner(MsgObject& owner);
    ~DelayRunner();
    DelayRunner(const DelayRunner&) = delete;
    DelayRunner& operator=(const DelayRunner&) = delete;

    // Fatal "fn" for an empty function and "delayMs > 0"; an interval above the timers'
    // limit throws ESS::Exception and adds nothing.
    void Add(const boost::function<void()>& fn, int delayMs, bool repeat);
    // Runs the call whose timer is t (fatal "i != m_list.end()" when there is none); a
    // one-shot call is removed afterwards, also when it throws.
    void RunItem(IMsgTimer* t);

    class Item;    // a timer with its call
    class Target;  // receives the items' ticks for the owner

private:
    MsgObject& m_owner;
    std::vector<std::unique_ptr<Item>> m_list;
    std::unique_ptr<Target> m_target;  // made on first use; outlives the items
};

} // namespace iCore
