/*
 * Runs a state machine from a table of transitions, each tying an event type and a source state to
 * a target and an action. Add fills the table until the first DoEvent closes it. DoEvent scores
 * the transitions against the event's run-time type and the current state, runs the best one's
 * action, then applies or checks the target. While the action runs, m_callEndState holds that
 * target: it makes a nested DoEvent fatal and tells SetState which changes the action may make.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/ManagedList.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

// Special states of a transition: "_AnyState_" only as a source, "_DynamicState_" and
// "_SameState_" only as a target.
class FsmSpecState
{
public:
    enum Value : int { _AnyState_ = 0, _DynamicState_ = 1, _SameState_ = 2 };

    static bool VerifyFsmEnum(int val) { return val >= 0 && val <= 2; }
    // Fatal for a value outside 0..2.
    static const char* FsmEnumToString(int val)
    {
        ESS_ASSERT(VerifyFsmEnum(val));
        // Indexed by the enum value, so the order must follow Value.
        static const char* const names[] = {"_AnyState_", "_DynamicState_", "_SameState_"};
        return names[val];
    }
};

// Base of every event. The name of an event is its run-time type name without the
// namespaces and enclosing classes.
class FsmBaseEvent
{
public:
    virtual std::wstring ToString() const { return Utils::Utf8ToUnicode(ShortTypeName(typeid(*this).name())); }
    // The qualified call bypasses overrides of ToString, so typename stays the bare type name;
    // doubled braces are fmt's escape for a single one.
    virtual std::wstring ToJson() const { return fmt::format(L"{{\"typename\":\"{}\"}}", FsmBaseEvent::ToString()); }
    virtual bool IsAnyEvent() const { return false; }
    virtual ~FsmBaseEvent() = default;

    static std::string ShortTypeName(const char* rawName)
    {
        std::string s = Platform::CleanTypeName(rawName);
        const auto pos = s.rfind("::");
        return pos == std::string::npos ? s : s.substr(pos + 2);
    }
};

// Index of the transition table an event is dispatched against.
class FsmTable
{
public:
    explicit FsmTable(int index = 0) : m_index(index) {}
    int Index() const
    {
        ESS_ASSERT(m_index >= 0);
        return m_index;
    }

private:
    int m_index;
};

// Table-driven state machine over events derived from TEvBase and the state enumeration
// TState. Transitions are registered before the first event; events are dispatched
// synchronously and never from inside an action (post them instead). Not thread-safe:
// one thread owns it. Every misuse is a fatal assertion; nothing here depends on peer
// input.
template<class TEvBase, class TState>
class Fsm
{
public:
    // Source or target of a transition: a special state or a list of ordinary states.
    class State
    {
    public:
        State(FsmSpecState::Value spec) : m_isSpec(true), m_spec(spec)
        {
            ESS_ASSERT(FsmSpecState::VerifyFsmEnum(spec));
        }
        State(TState s) : m_isSpec(false), m_fsmStates{s} {}
        // An empty list is accepted here but is fatal as a source in Dir, and as a target once
        // StateIn checks it.
        State(std::initializer_list<TState> list) : m_isSpec(false), m_fsmStates(list) {}

        bool IsSpec() const { return m_isSpec; }
        FsmSpecState::Value SpecState() const
        {
            ESS_ASSERT(m_isSpec);
            return m_spec;
        }
        bool FsmStateSingle() const { return !m_isSpec && m_fsmStates.size() == 1; }
        TState FsmState() const
        {
            ESS_ASSERT(FsmStateSingle());
            return m_fsmStates[0];
        }
        bool StateIn(TState s) const
        {
            ESS_ASSERT(m_fsmStates.size() > 0);
            for (TState x : m_fsmStates)
                if (x == s) return true;
            return false;
        }
        // Asked while an action runs. Only a dynamic target or a list of two or more states leaves
        // the choice to the action; for a single state or _SameState_ the answer is no, even for
        // the current state.
        bool CanSwitchTo(TState s) const
        {
            if (m_isSpec) return m_spec == FsmSpecState::_DynamicState_;
            return m_fsmStates.size() > 1 && StateIn(s);
        }
        bool operator==(const State& o) const
        {
            if (m_isSpec != o.m_isSpec) return false;
            if (m_isSpec) return m_spec == o.m_spec;
            return m_fsmStates == o.m_fsmStates;
        }

    private:
        bool m_isSpec;
        FsmSpecState::Value m_spec = FsmSpecState::_AnyState_;
        std::vector<TState> m_fsmStates;
    };

    // One registered transition.
    class IDir
    {
    public:
        virtual ~IDir() = default;
        virtual const State& Begin() const = 0;
        virtual const State& End() const = 0;
        virtual const char* EventTypeName() const = 0;
        virtual bool MatchesAnyEvent() const = 0;
        virtual void Do(const TEvBase& ev) = 0;
    };

    template<class TEvent>
    class Dir : public IDir
    {
    public:
        Dir(const State& begin, const State& end, std::function<void(const TEvent&)> action)
            : m_begin(begin), m_end(end), m_action(std::move(action))
        {
            // A source is _AnyState_ or exactly one state, which lets Score call FsmState without
            // a check of its own.
            if (begin.IsSpec()) ESS_ASSERT(begin.SpecState() == FsmSpecState::_AnyState_);
            else ESS_ASSERT(begin.FsmStateSingle());
            if (end.IsSpec()) ESS_ASSERT(end.SpecState() != FsmSpecState::_AnyState_);
        }
        const State& Begin() const override { return m_begin; }
        const State& End() const override { return m_end; }
        const char* EventTypeName() const override { return typeid(TEvent).name(); }
        bool MatchesAnyEvent() const override { return false; }
        void Do(const TEvBase& ev) override
        {
            // The cast relies on DoEvent having matched the exact type name; TEvent must derive
            // from TEvBase non-virtually.
            if (m_action) m_action(static_cast<const TEvent&>(ev));
        }

    private:
        State m_begin;
        State m_end;
        std::function<void(const TEvent&)> m_action;
    };

    using StateChangedFn = std::function<void(TState oldState, TState newState)>;
    using NoTransitionFn = std::function<void(const TEvBase& ev)>;
    using StateToTextFn = std::function<std::string(TState)>;

    explicit Fsm(TState initial, StateChangedFn onStateChanged = {}, NoTransitionFn onNoTransition = {},
                 StateToTextFn stateToText = {})
        : m_state(initial), m_onStateChanged(std::move(onStateChanged)),
          m_onNoTransition(std::move(onNoTransition)), m_stateToText(std::move(stateToText))
    {
    }
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    // Registers "from begin, on TEvent, go to end running action" (action may be empty).
    template<class TEvent>
    void Add(const State& begin, const State& end, std::function<void(const TEvent&)> action = {})
    {
        ESS_ASSERT(!m_closed);
        // Transitions all go into this one table, index 0, which is also the default of DoEvent.
        if (m_tables.IsEmpty()) m_tables.Add(new Table());
        Table& t = *m_tables.Back();
        auto* dir = new Dir<TEvent>(begin, end, std::move(action));
        bool duplicate = false;
        // Only the same event with the same source clashes: [E, A] and [E, _AnyState_] may stand
        // side by side, as Score ranks them.
        for (IDir* d : t)
            if (std::string(d->EventTypeName()) == dir->EventTypeName() && d->Begin() == begin) duplicate = true;
        t.Add(dir);
        if (duplicate) {
            ESS_HALT(Utils::Utf8ToUnicode("Dublicate [ev, state] as [" +
                                          Platform::CleanTypeName(typeid(TEvent).name()) + ", " +
                                          StateText(begin) + "]"));
        }
    }

    void DoEvent(const TEvBase& ev, FsmTable table = FsmTable(0))
    {
        if (m_callEndState) ESS_HALT(L"FSM recursive!");
        if (!m_closed) {
            ESS_ASSERT(m_tables.Size() > 0);
            m_closed = true;
        }
        // Events match by their exact type: one derived from a registered event type does not
        // match that entry.
        const std::string evType = typeid(ev).name();
        ESS_ASSERT(evType != typeid(TEvBase).name());
        Table& t = *m_tables[unsigned(table.Index())];
        ESS_ASSERT(!t.IsEmpty());

        IDir* best = nullptr;
        int bestScore = 0;
        for (IDir* d : t) {
            const int score = Score(*d, evType);
            // The strict comparison keeps the first of equal scores and leaves out 0. In state A,
            // [E, _AnyState_] scores 3 and [E, A] scores 4, so the latter wins wherever it stands,
            // and 4 ends the search.
            if (score > bestScore) {
                bestScore = score;
                best = d;
                if (score == 4) break;
            }
        }
        if (!best) {
            // An unmatched event leaves the state as it is; without a handler it is dropped
            // silently.
            if (m_onNoTransition) m_onNoTransition(ev);
            return;
        }

        const TState prevState = m_state;
        m_callEndState = std::make_unique<State>(best->End());
        try {
            best->Do(ev);
        } catch (...) {
            // Without this reset each later event would fail as recursive. A state the action had
            // already set stays.
            m_callEndState.reset();
            throw;
        }
        const State end = *m_callEndState;
        // Cleared before the target is applied, since SetState would otherwise refuse a single
        // target. The copy above outlives the reset.
        m_callEndState.reset();

        if (end.IsSpec()) {
            if (end.SpecState() == FsmSpecState::_SameState_) ESS_ASSERT(GetState() == prevState);
            // _DynamicState_: whatever the action left.
        } else if (end.FsmStateSingle()) {
            ESS_ASSERT(GetState() == prevState);
            SetState(end.FsmState());
        } else {
            // With source A and target {B, C} the action must call SetState with B or C; ending
            // still in A is fatal.
            ESS_ASSERT(end.StateIn(GetState()));
        }
    }

    void SetState(TState newState)
    {
        if (m_callEndState) ESS_ASSERT(m_callEndState->CanSwitchTo(newState));
        if (newState == m_state) return;
        const TState old = m_state;
        m_state = newState;
        // Runs after m_state has changed. If an action caused the change, DoEvent is still barred
        // here; when DoEvent itself applies a single target, it is not.
        if (m_onStateChanged) m_onStateChanged(old, newState);
    }

    TState GetState() const { return m_state; }

private:
    using Table = ManagedList<IDir>;

    // Ranks a transition: 4 for the current state, 3 for _AnyState_, 0 for no match.
    int Score(const IDir& d, const std::string& evType) const
    {
        if (!d.MatchesAnyEvent() && evType != d.EventTypeName()) return 0;
        const State& b = d.Begin();
        if (b.IsSpec()) return b.SpecState() == FsmSpecState::_AnyState_ ? 3 : 0;
        return b.FsmState() == m_state ? 4 : 0;
    }

    std::string StateText(const State& s) const
    {
        if (s.IsSpec()) return FsmSpecState::FsmEnumToString(s.SpecState());
        if (m_stateToText) return m_stateToText(s.FsmState());
        // s is a single state here, since Add passes a source that the constructor of Dir has
        // checked.
        return std::to_string(static_cast<long long>(s.FsmState()));
    }

    TState m_state;
    bool m_closed = false;
    StateChangedFn m_onStateChanged;
    NoTransitionFn m_onNoTransition;
    ManagedList<Table> m_tables;
    std::unique_ptr<State> m_callEndState;
    StateToTextFn m_stateToText;
};

} // namespace Utils
