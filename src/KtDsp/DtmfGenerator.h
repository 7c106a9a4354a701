#pragma once
// DTMF tones at 8000 Hz: a queue of keypad digits turned into 16-bit samples, one
// dual tone and one pause per digit. Also the digit alphabet and the two frequency
// sets that detection shares.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ESS/Exception.h"
#include "KtDsp/BasicFreqGenerator.h"

namespace KtDsp {

// "0123456789*#ABCD": the digits that can be generated and detected.
const std::string& PossibleSymbols();
// Keypad read row by row: index row * 4 + column.
inline constexpr const char* c_dtmfKeypad = "123A456B789C*0#D";

// One frequency set: low group by row, high group by column (Hz).
struct DtmfFreqSet
{
    std::array<int, 4> rows;
    std::array<int, 4> cols;
};
inline constexpr DtmfFreqSet c_dtmfStandard{{697, 770, 852, 941}, {1209, 1336, 1477, 1633}};
// The second set, chosen by the DTMF player's offset flag and by "ReadDtmfFromFile".
inline constexpr DtmfFreqSet c_dtmfSpecial{{1721, 1817, 2047, 2154}, {2301, 2467, 2643, 2891}};
inline const DtmfFreqSet& DtmfFreqs(bool special) { return special ? c_dtmfSpecial : c_dtmfStandard; }

// One line of a DTMF digit: 512-entry table, values unchanged.
class LineFreqGenerator : public BasicFreqGenerator<int>
{
public:
    class Conv : public ISampleConvert
    {
    public:
        int Convert(int value) const override { return value; }
    };
    LineFreqGenerator(int freq, int level, unsigned sinTableSize);
};

struct DtmfGeneratorProfile
{
    int level = -28;   // dB per line, 0 dB = RMS 16128
    int toneMs = 180;
    int pauseMs = 40;
    bool special = false;

    bool IsValid() const { return toneMs > 70 && pauseMs > 25 && level < 11; }
};

// Not thread-safe: the owner serialises Add, SamplesLeft and NextSample. The eight
// tone tables are built once, at the first queued digit; drawing a sample costs the
// same whatever the number of queued digits and allocates nothing.
class DtmfGenerator
{
public:
    // A digit string with a character outside the alphabet (refused as a whole).
    class BadDigits : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // The profile is checked when the first digit is queued (fatal "prof.IsValid()").
    explicit DtmfGenerator(const DtmfGeneratorProfile& profile);
    ~DtmfGenerator();

    // Queues one digit per character behind what is queued. Digits come from control
    // requests: lower-case a-d are taken as A-D; any other character outside
    // PossibleSymbols() throws BadDigits before anything is queued.
    void Add(const std::string& digits);
    // Next sample in [-32256, 32256]; fatal on an empty queue.
    int NextSample();
    // Tone plus pause samples of every queued digit (64-bit: a long queue exceeds int).
    int64_t SamplesLeft() const;

    class Gen;

private:
    void StartDigit();

    DtmfGeneratorProfile m_prof;
    std::unique_ptr<Gen> m_lines;   // tables of the profile's set, built at the first digit
    std::string m_queue;             // normalised digits; m_next is the first not yet started
    size_t m_next = 0;
    int m_toneLeft = 0;              // of the digit in progress
    int m_pauseLeft = 0;
    LineFreqGenerator* m_hi = nullptr;  // lines of the digit in progress
    LineFreqGenerator* m_lo = nullptr;
};

} // namespace KtDsp
