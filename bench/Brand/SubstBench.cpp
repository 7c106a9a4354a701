// Substituting a 200-character text with 5 tokens over a set of 30 entries, beside a
// single-pass find-and-replace on std::wstring with the same entries (the reference);
// and a text without "<", which returns at once.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "Brand/BrandSubst.h"

namespace {

struct Fixture
{
    Brand::BrandSubst subst;
    std::map<std::wstring, std::wstring> plain;   // token -> value, for the reference
    std::wstring text;
    std::wstring noToken;

    Fixture()
    {
        for (int i = 0; i < 30; ++i) {
            const std::wstring key = L"Key" + std::to_wstring(i);
            const std::wstring value = L"value-" + std::to_wstring(i * 7);
            subst.AddSubst(key, value, false);
            plain[L"<" + key + L">"] = value;
        }
        const wchar_t* tokens[5] = {L"<Key3>", L"<Key11>", L"<Key17>", L"<Key24>", L"<Key29>"};
        for (int i = 0; i < 5; ++i) text += std::wstring(32, wchar_t(L'a' + i)) + tokens[i];
        text.resize(200, L'z');
        noToken = std::wstring(200, L'q');
    }
};

// One pass over the text: each "<...>" that names an entry is replaced.
std::wstring SinglePass(const std::wstring& text, const std::map<std::wstring, std::wstring>& entries)
{
    std::wstring out;
    out.reserve(text.size() + 64);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find(L'<', pos);
        if (open == std::wstring::npos) break;
        const size_t close = text.find(L'>', open);
        if (close == std::wstring::npos) break;
        out.append(text, pos, open - pos);
        auto it = entries.find(text.substr(open, close - open + 1));
        if (it != entries.end()) out += it->second;
        else out.append(text, open, close - open + 1);
        pos = close + 1;
    }
    out.append(text, pos, std::wstring::npos);
    return out;
}

void BM_BrandSubst_200Chars5Tokens30Entries(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(f.subst.Substitute(f.text));
}
BENCHMARK(BM_BrandSubst_200Chars5Tokens30Entries);

void BM_SinglePassFindReplace_200Chars5Tokens30Entries(benchmark::State& state)
{
    Fixture f;
    if (SinglePass(f.text, f.plain) != f.subst.Substitute(f.text)) state.SkipWithError("results differ");
    for (auto _ : state) benchmark::DoNotOptimize(SinglePass(f.text, f.plain));
}
BENCHMARK(BM_SinglePassFindReplace_200Chars5Tokens30Entries);

void BM_BrandSubst_NoTokenEarlyReturn(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(f.subst.Substitute(f.noToken));
}
BENCHMARK(BM_BrandSubst_NoTokenEarlyReturn);

} // namespace
