// Substitution order and filters of a substitution set.
#include <gtest/gtest.h>

#include <vector>

#include "Brand/BrandSubst.h"
#include "Utils/Core/IniFile.h"

namespace {

// A "Subst" section of the given lines, loaded into a set.
Brand::BrandSubst Loaded(std::vector<std::string> lines)
{
    lines.insert(lines.begin(), "[Subst]");
    Utils::IniFile file;
    auto same = [](const std::string& s) { return s; };
    Utils::IniFile::ContDataSrc<std::vector<std::string>, decltype(same)> src(lines, same);
    file.Load(src, Utils::IniFile::ParseParams());
    Brand::BrandSubst s;
    s.Load(file);
    return s;
}

} // namespace

TEST(BrandSubst, FileOrderDecidesStoredValues)
{
    // A before B: A keeps the token of B, which the later walk still replaces ("<A>" sorts
    // before "<B>").
    const Brand::BrandSubst ab = Loaded({"A = <B>", "B = x"});
    EXPECT_EQ(L"<B>", ab.Entries().at(L"<A>"));
    EXPECT_EQ(L"x", ab.Substitute(L"<A>"));
    // B before A: A is stored substituted.
    const Brand::BrandSubst ba = Loaded({"B = x", "A = <B>"});
    EXPECT_EQ(L"x", ba.Entries().at(L"<A>"));
    // A token that sorts before the one whose value holds it is not searched again.
    const Brand::BrandSubst late = Loaded({"Z = <A>", "A = y"});
    EXPECT_EQ(L"<A>", late.Entries().at(L"<Z>"));
    EXPECT_EQ(L"<A>", late.Substitute(L"<Z>"));
    // "<OS>" is there first; a later entry sees it.
    EXPECT_EQ(L"for Linux", Loaded({"Where = for <OS>"}).Entries().at(L"<Where>"));
}

TEST(BrandSubst, ReplacementCases)
{
    Brand::BrandSubst s;
    s.AddSubst(std::wstring(L"B"), std::wstring(L"x"), false);
    s.AddSubst(std::wstring(L"C"), std::wstring(L"<C>!"), false);
    struct Case { std::wstring in, out; };
    const Case cases[] = {
        {L"<B>-<B>", L"x-x"},               // a token twice
        {L"<C>", L"<C>!"},                   // a value that holds its own token: once
        {L"B and C", L"B and C"},            // no "<": unchanged
        {L"<D> <B", L"<D> <B"},              // unknown and unclosed tokens stay
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, s.Substitute(c.in)) << std::string(c.in.begin(), c.in.end());

    int calls = 0;
    auto counting = [&](const std::wstring& v) { ++calls; return v; };
    EXPECT_EQ(L"no token", s.Substitute(L"no token", counting));
    EXPECT_EQ(0, calls);   // early return: the filter is not called
    EXPECT_EQ(L"x", s.Substitute(L"<B>", counting));
    EXPECT_EQ(2, calls);   // every entry, found or not

    // A filter that returns empty leaves the value; another one replaces it.
    EXPECT_EQ(L"x", s.Substitute(L"<B>", [](const std::wstring&) { return std::wstring(); }));
    EXPECT_EQ(L"[x]", s.Substitute(L"<B>", [](const std::wstring& v) { return L"[" + v + L"]"; }));

    // Adding a present token replaces its value.
    s.AddSubst(std::wstring(L"B"), std::wstring(L"y"), false);
    EXPECT_EQ(L"y", s.Substitute(L"<B>"));
    // The 8-bit form decodes UTF-8.
    s.AddSubst(std::string("Name"), std::string("\xD0\x92\xD0\xB5\xD0\xBA"), false);
    EXPECT_EQ(L"Век", s.Substitute(L"<Name>"));
    // OS names by type.
    for (auto [type, name] : {std::pair{0, L"Windows"}, {1, L"Mac"}, {2, L"Linux"}}) {
        s.AddOSSubst(type);
        EXPECT_EQ(name, s.Substitute(L"<OS>"));
    }
}
