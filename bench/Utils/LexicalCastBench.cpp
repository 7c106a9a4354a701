/*
 * Times conversions between int and decimal text in both directions, each loop repeating one
 * constant conversion with our cast or a library counterpart. The same value, -2147483, is used
 * throughout, so the rows differ by method and not by digit count. DoNotOptimize keeps the
 * otherwise unused results from being dropped.
 */
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

#include "Utils/Core/LexicalCastV2.h"

// Text to int through our cast, beside boost::lexical_cast and std::from_chars.
static void BM_LexicalCastImplIntFromText(benchmark::State& state)
{
    const std::string text = "-2147483";
    for (auto _ : state) benchmark::DoNotOptimize(LexicalCastImpl<int>(text));
}
BENCHMARK(BM_LexicalCastImplIntFromText);

static void BM_BoostLexicalCastIntFromText(benchmark::State& state)
{
    const std::string text = "-2147483";
    for (auto _ : state) benchmark::DoNotOptimize(boost::lexical_cast<int>(text));
}
BENCHMARK(BM_BoostLexicalCastIntFromText);

static void BM_FromCharsInt(benchmark::State& state)
{
    const std::string text = "-2147483";
    for (auto _ : state) {
        int v = 0;
        // Takes an explicit end pointer, so no terminator is needed; v is reset first.
        std::from_chars(text.data(), text.data() + text.size(), v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_FromCharsInt);

static void BM_LexicalCastImplTextFromInt(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(LexicalCastImpl<std::string>(-2147483));
}
BENCHMARK(BM_LexicalCastImplTextFromInt);

static void BM_StdToStringInt(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(std::to_string(-2147483));
}
BENCHMARK(BM_StdToStringInt);
