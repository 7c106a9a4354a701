/*
 * Drives a state machine whose transitions are chosen by event type and current state. A test adds
 * transitions, sends events, then looks at the state and at the text log filled by the two hooks.
 * The first event closes the tables, so adding must be finished by then. Special targets keep the
 * state or leave the choice to the action, which then calls SetState itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utils/Core/Fsm.h"

namespace FsmTestNs {

// The numbers matter: they appear in the hook log, as in "chg 0>1", and in the text of the
// duplicate error.
enum S { A = 0, B = 1, C = 2 };

// The base type of the engine's events. Transitions are added for derived types; sending a plain
// Ev is fatal.
struct Ev : Utils::FsmBaseEvent {};
struct Go : Ev {};
struct Stay : Ev {};
struct Dyn : Ev {};
struct Orphan : Ev {};

// An engine that records its hook calls as text.
struct Rig
{
    // Declared before fsm so that it exists before the hooks and outlives them. The hooks capture
    // this, so a copied Rig would go on writing to the log of the original.
    std::vector<std::string> log;
    Utils::Fsm<Ev, S> fsm{A, [this](S o, S n) { log.push_back("chg " + std::to_string(o) + ">" + std::to_string(n)); },
                          [this](const Ev& e) { log.push_back("none " + Utils::UnicodeToUtf8(e.ToString())); }};
};

} // namespace FsmTestNs

using namespace FsmTestNs;
using Spec = Utils::FsmSpecState;

TEST(Fsm, CurrentStateBeatsAnyStateWhateverTheOrder)
{
    // Tries both orders of registration, so that the exact match cannot win merely by being added
    // first or last.
    for (bool anyFirst : {true, false}) {
        Rig r;
        std::string ran;
        auto any = [&] { r.fsm.Add<Go>(Spec::_AnyState_, C, [&](const Go&) { ran = "any"; }); };
        if (anyFirst) any();
        r.fsm.Add<Go>(A, B, [&](const Go&) { ran = "own"; });
        if (!anyFirst) any();
        r.fsm.DoEvent(Go());
        EXPECT_EQ(ran, "own");
        EXPECT_EQ(r.fsm.GetState(), B);
        // From B only the wildcard matches.
        r.fsm.DoEvent(Go());
        EXPECT_EQ(ran, "any");
        EXPECT_EQ(r.fsm.GetState(), C);
    }
}

TEST(Fsm, HooksForChangesAndMissingTransitions)
{
    Rig r;
    r.fsm.Add<Go>(A, A);  // to the current state itself: no change hook
    r.fsm.Add<Stay>(A, Spec::_SameState_);
    // Each SetState call inside the action fires the change hook at once, so one event gives two
    // log entries.
    r.fsm.Add<Dyn>(A, Spec::_DynamicState_, [&](const Dyn&) {
        r.fsm.SetState(B);
        r.fsm.SetState(C);
    });
    r.fsm.Add<Dyn>(C, Spec::_DynamicState_);  // leaves the state
    r.fsm.DoEvent(Go());
    r.fsm.DoEvent(Stay());
    EXPECT_TRUE(r.log.empty());
    r.fsm.DoEvent(Dyn());
    EXPECT_EQ(r.log, (std::vector<std::string>{"chg 0>1", "chg 1>2"}));
    r.log.clear();
    // In C this event matches a transition that has no action, so the state stays and neither hook
    // runs.
    r.fsm.DoEvent(Dyn());
    r.fsm.DoEvent(Go());      // no transition from C
    r.fsm.DoEvent(Orphan());  // no transition at all
    EXPECT_EQ(r.log, (std::vector<std::string>{"none Go", "none Orphan"}));
    EXPECT_EQ(r.fsm.GetState(), C);
}

TEST(Fsm, ListTargetLetsTheActionChoose)
{
    Rig r;
    // With a list as target the action must pick one of its states; doing nothing is fatal, as the
    // misuse table below shows.
    r.fsm.Add<Go>(A, Utils::Fsm<Ev, S>::State{B, C}, [&](const Go&) { r.fsm.SetState(C); });
    r.fsm.DoEvent(Go());
    EXPECT_EQ(r.fsm.GetState(), C);
}

TEST(Fsm, EventTextsAndJson)
{
    EXPECT_EQ(Go().ToString(), L"Go");
    EXPECT_EQ(Go().ToJson(), L"{\"typename\":\"Go\"}");
    EXPECT_STREQ(Spec::FsmEnumToString(2), "_SameState_");
}

TEST(FsmDeath, MisuseIsFatalWithItsText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is a regular expression matched against the child's error output, hence the escaped
    // brackets.
    struct Case { const char* name; std::function<void()> run; const char* text; };
    // In "list target not chosen" the machine is still in A after the event, and A is not in {B,
    // C}. With a single target SetState is refused even for that same target.
    const Case cases[] = {
        {"duplicate", [] { Rig r; r.fsm.Add<Go>(A, B); r.fsm.Add<Go>(A, C); },
         "Dublicate \\[ev, state\\] as \\[FsmTestNs::Go, 0\\]"},
        {"add after first event", [] { Rig r; r.fsm.Add<Go>(A, B); r.fsm.DoEvent(Go()); r.fsm.Add<Stay>(A, B); },
         "!m_closed"},
        {"recursive", [] { Rig r; r.fsm.Add<Go>(A, B, [&](const Go&) { r.fsm.DoEvent(Stay()); }); r.fsm.DoEvent(Go()); },
         "FSM recursive!"},
        {"set state with single target", [] { Rig r; r.fsm.Add<Go>(A, B, [&](const Go&) { r.fsm.SetState(B); }); r.fsm.DoEvent(Go()); },
         "m_callEndState->CanSwitchTo\\(newState\\)"},
        {"list target not chosen", [] { Rig r; r.fsm.Add<Go>(A, Utils::Fsm<Ev, S>::State{B, C}); r.fsm.DoEvent(Go()); },
         "e.StateIn\\( GetState\\(\\) \\)|end.StateIn\\(GetState\\(\\)\\)"},
        {"base event", [] { Rig r; r.fsm.Add<Go>(A, B); r.fsm.DoEvent(Ev()); }, "evType != typeid"},
        {"no tables", [] { Rig r; r.fsm.DoEvent(Go()); }, "m_tables.Size\\(\\) > 0"},
        {"any state as target", [] { Rig r; r.fsm.Add<Go>(A, Spec::_AnyState_); }, "SpecState\\(\\) != FsmSpecState::_AnyState_"},
        {"dynamic as source", [] { Rig r; r.fsm.Add<Go>(Spec::_DynamicState_, A); }, "SpecState\\(\\) == FsmSpecState::_AnyState_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every lambda builds its own Rig, so no case inherits closed tables from another.
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(3), c.text);
    }
}
