#include "KtDsp/DtmfGenerator.h"

#include <algorithm>

namespace KtDsp {

namespace {

constexpr int c_satLimit = 0x7E00;  // 32256: the generator's headroom below 16-bit full scale
constexpr unsigned c_lineTableSize = 512;
constexpr int c_samplesPerMs = 8;

struct DtmfPos
{
    int row = -1;
    int col = -1;
    bool special = false;

    DtmfPos(char c, bool specialSet) : special(specialSet)
    {
        const char* p = std::char_traits<char>::find(c_dtmfKeypad, 16, c);
        ESS_ASSERT(p != nullptr);
        const int index = int(p - c_dtmfKeypad);
        row = index / 4;
        col = index % 4;
    }
};

char Normalise(char c)
{
    return (c >= 'a' && c <= 'd') ? char(c - 'a' + 'A') : c;
}

} // namespace

const std::string& PossibleSymbols()
{
    static const std::string symbols = "0123456789*#ABCD";
    return symbols;
}

LineFreqGenerator::LineFreqGenerator(int freq, int level, unsigned sinTableSize)
    : BasicFreqGenerator<int>(freq, level, Conv(), sinTableSize)
{
}

class DtmfGenerator::Gen
{
public:
    Gen(const DtmfPos& pos, const DtmfGeneratorProfile& prof)
    {
        ESS_ASSERT(prof.IsValid());
        const DtmfFreqSet& set = DtmfFreqs(pos.special);
        m_lines.Add(new LineFreqGenerator(set.cols[pos.col], prof.level, c_lineTableSize));
        m_lines.Add(new LineFreqGenerator(set.rows[pos.row], prof.level, c_lineTableSize));
        m_toneSamples = prof.toneMs * c_samplesPerMs;
        m_pauseSamples = prof.pauseMs * c_samplesPerMs;
    }

    int Next()
    {
        int sum = 0;
        for (LineFreqGenerator* line : m_lines) sum += line->Next();
        return std::clamp(sum, -c_satLimit, c_satLimit);
    }

    Utils::ManagedList<LineFreqGenerator> m_lines;
    int m_toneSamples = 0;
    int m_pauseSamples = 0;
};

DtmfGenerator::DtmfGenerator(const DtmfGeneratorProfile& profile) : m_prof(profile)
{
}

DtmfGenerator::~DtmfGenerator() = default;

void DtmfGenerator::Add(const std::string& digits)
{
    std::string norm(digits);
    std::transform(norm.begin(), norm.end(), norm.begin(), Normalise);
    const size_t bad = norm.find_first_not_of(PossibleSymbols());
    if (bad != std::string::npos)
    {
        ESS_THROW_MSG(BadDigits, L"DTMF digits refused: character " + std::to_wstring(bad) +
                                     L" of '" + std::wstring(digits.begin(), digits.end()) +
                                     L"' is not one of 0123456789*#ABCD");
    }
    for (char c : norm) m_genList.Add(new Gen(DtmfPos(c, m_prof.special), m_prof));
}

int DtmfGenerator::NextSample()
{
    ESS_ASSERT(!m_genList.IsEmpty());
    Gen* g = m_genList.Front();
    int result = 0;
    if (g->m_toneSamples >= 1)
    {
        --g->m_toneSamples;
        result = g->Next();
    }
    else if (g->m_pauseSamples >= 1)
    {
        --g->m_pauseSamples;
    }
    else
    {
        ESS_HALT(L"No samples");
    }
    if (g->m_toneSamples == 0 && g->m_pauseSamples == 0) m_genList.DeleteRange(0, 1);
    return result;
}

int DtmfGenerator::SamplesLeft() const
{
    int sum = 0;
    for (const Gen* g : m_genList) sum += g->m_toneSamples + g->m_pauseSamples;
    return sum;
}

} // namespace KtDsp
