/*
 * Produces DTMF audio one sample at a time from a queue of digits. Add checks and queues digits,
 * and NextSample plays each as a tone of one column and one row frequency followed by a pause,
 * starting the next digit when both counters reach zero. Digits have to be queued before samples
 * are requested, since running dry is fatal; SamplesLeft tells how many remain.
 */
#include "KtDsp/DtmfGenerator.h"

#include <algorithm>

namespace KtDsp {

namespace {

constexpr int c_satLimit = 0x7E00;  // 32256: the generator's headroom below 16-bit full scale
// A 1000 Hz line steps 512 * 1000 / 8000 = 64 entries per sample.
constexpr unsigned c_lineTableSize = 512;
constexpr int c_samplesPerMs = 8;

// Turns a key into its place on the 4 by 4 keypad, which is stored row by row: index 6 gives row
// 1, column 2. A character not on the keypad is fatal, so callers pass symbols that Add has
// already normalised and checked.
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

// Only a to d change; 'e' stays as it is and is refused by Add.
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

// The temporary Conv lives just long enough, because the base class uses the converter only while
// it fills the table.
LineFreqGenerator::LineFreqGenerator(int freq, int level, unsigned sinTableSize)
    : BasicFreqGenerator<int>(freq, level, Conv(), sinTableSize)
{
}

// The lines of one frequency set at the profile's level: the digit in progress plays
// one column line and one row line, restarted at phase 0 for each digit.
class DtmfGenerator::Gen
{
public:
    // The profile is checked here and not in DtmfGenerator's constructor, so an invalid one
    // becomes fatal at the first non-empty Add.
    explicit Gen(const DtmfGeneratorProfile& prof)
    {
        ESS_ASSERT(prof.IsValid());
        const DtmfFreqSet& set = DtmfFreqs(prof.special);
        for (size_t i = 0; i < 4; ++i)
        {
            m_cols[i] = std::make_unique<LineFreqGenerator>(set.cols[i], prof.level, c_lineTableSize);
            m_rows[i] = std::make_unique<LineFreqGenerator>(set.rows[i], prof.level, c_lineTableSize);
        }
    }

    std::array<std::unique_ptr<LineFreqGenerator>, 4> m_cols;
    std::array<std::unique_ptr<LineFreqGenerator>, 4> m_rows;
};

DtmfGenerator::DtmfGenerator(const DtmfGeneratorProfile& profile) : m_prof(profile)
{
}

DtmfGenerator::~DtmfGenerator() = default;

// The whole string is checked before the queue is touched, so a refused call changes nothing. The
// reported position counts from 0: for "12x" it is 2.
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
    if (norm.empty()) return;
    if (!m_lines) m_lines = std::make_unique<Gen>(m_prof);
    // With "123" queued and two digits started, adding "4" leaves "34". The digit in progress
    // plays on, as its lines and counters are held outside the queue.
    m_queue.erase(0, m_next);  // digits already started are not kept
    m_next = 0;
    m_queue += norm;
}

// Needs an unstarted digit in the queue. The line pointers stay valid because m_lines is built
// once and never replaced.
void DtmfGenerator::StartDigit()
{
    const DtmfPos pos(m_queue[m_next++], m_prof.special);
    m_hi = m_lines->m_cols[size_t(pos.col)].get();
    m_lo = m_lines->m_rows[size_t(pos.row)].get();
    m_hi->Restart();
    m_lo->Restart();
    // 80 ms of tone make 640 samples.
    m_toneLeft = m_prof.toneMs * c_samplesPerMs;
    m_pauseLeft = m_prof.pauseMs * c_samplesPerMs;
}

int DtmfGenerator::NextSample()
{
    if (m_toneLeft == 0 && m_pauseLeft == 0)
    {
        // An empty queue: the generator's one fatal misuse keeps its usual text.
        if (m_next >= m_queue.size())
            ESS::FailAssertionExpr("!m_genList.IsEmpty()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        StartDigit();
    }
    if (m_toneLeft >= 1)
    {
        --m_toneLeft;
        // Two lines at 0 dB peak near 22808 each, and their sum of about 45616 would not fit 16
        // bits, so it is clipped at 32256.
        return std::clamp(m_hi->Next() + m_lo->Next(), -c_satLimit, c_satLimit);
    }
    if (m_pauseLeft >= 1)
    {
        --m_pauseLeft;
        return 0;
    }
    // Reached only if a digit starts with neither tone nor pause samples.
    ESS_HALT(L"No samples");
}

int64_t DtmfGenerator::SamplesLeft() const
{
    const int64_t perDigit = int64_t(m_prof.toneMs + m_prof.pauseMs) * c_samplesPerMs;
    // With 80 ms tone and pause, 100 tone samples left and two digits waiting, this gives 100 +
    // 640 + 2 * 1280 = 3300.
    return int64_t(m_toneLeft) + m_pauseLeft + int64_t(m_queue.size() - m_next) * perDigit;
}

} // namespace KtDsp
