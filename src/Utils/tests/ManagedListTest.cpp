/*
 * Checks who deletes the items of a ManagedList and which misuses end the process. Counted items
 * raise a shared counter as they die, which shows after each call how many the list has deleted.
 * The death tests run each misuse in a child process and match the text of the failed check.
 */
#include <gtest/gtest.h>

#include "Utils/Core/ManagedList.h"

namespace {

struct Counted
{
    explicit Counted(int& deaths) : m_deaths(deaths) {}
    ~Counted() { ++m_deaths; }
    int& m_deaths;
};

} // namespace

TEST(ManagedList, OwnershipAndRanges)
{
    int deaths = 0;
    {
        Utils::ManagedList<Counted> list;
        for (int i = 0; i < 4; ++i) list.Add(new Counted(deaths));
        Counted* last = list.Back();
        // The range excludes its end: items 1 and 2 die, items 0 and 3 stay, so the former last
        // item moves to index 1.
        list.DeleteRange(1, 3);
        EXPECT_EQ(2, deaths);
        EXPECT_EQ(2u, list.Size());
        EXPECT_EQ(last, list[1]);
        list.Resize(2);  // same size: nothing happens
        list.DoDelete(0, true);
        EXPECT_EQ(3, deaths);
        EXPECT_EQ(last, list.Front());
    }
    EXPECT_EQ(4, deaths);

    Counted kept(deaths);
    {
        Utils::ManagedList<Counted> borrowed(false, true);
        borrowed.Add(&kept);
        borrowed.Add(nullptr);
        borrowed.Resize(4);  // grows with null slots
        EXPECT_EQ(nullptr, borrowed[3]);
        borrowed.Resize(0);
    }
    // kept itself is still alive at this point, so its own destructor has not counted yet.
    EXPECT_EQ(4, deaths);  // a non-owning list never deletes
}

TEST(ManagedListDeathTest, ChecksAreFatal)
{
    struct Case { const char* expr; void (*run)(); };
    const Case cases[] = {
        {"index < m_list.size\\(\\)", [] { Utils::ManagedList<int> l; (void)l[0]; }},
        {"item != 0", [] { Utils::ManagedList<int> l; l.Add(nullptr); }},
        {"!m_list.empty\\(\\)", [] { Utils::ManagedList<int> l; l.Front(); }},
        {"!m_list.empty\\(\\)", [] { Utils::ManagedList<int> l; l.Back(); }},
        {"m_allowNullItems", [] { Utils::ManagedList<int> l; l.Resize(1); }},
        {"from < m_list.size\\(\\)", [] { Utils::ManagedList<int> l; l.Add(new int(1)); l.DeleteRange(1, 1); }},
        {"to <= m_list.size\\(\\)", [] { Utils::ManagedList<int> l; l.Add(new int(1)); l.DeleteRange(0, 2); }},
        {"from <= to", [] { Utils::ManagedList<int> l; l.Add(new int(1)); l.Add(new int(2)); l.DeleteRange(1, 0); }},
        {"IndexInRange\\(index\\)", [] { Utils::ManagedList<int> l; l.DoDelete(0, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        // Each expr is a regular expression, hence the escaped brackets; the line feeds around it
        // demand a line of its own.
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(3), std::string("\n") + c.expr + "\n");
    }
}
