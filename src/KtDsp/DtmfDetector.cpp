/*
 * Detects DTMF digits in a stream of samples and, on top of that, in a wave file. PutSample hands
 * each sample to the dtmf_rx receiver, which reports digits through a static callback into
 * m_detected, and TakeDetected empties that buffer. ReadDtmf checks the file's format, thins it
 * towards 8000 Hz, decodes each kept sample and takes the digits once at the end. ReadDtmfFromFile
 * wraps this as a named program entry.
 */
#include "KtDsp/DtmfDetector.h"

#include <cstdio>
#include <iostream>

#include "ESS/Assert.h"
#include "KtDsp/DtmfGenerator.h"
#include "PjMediaCore/G711.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/MsWave.h"
#include "Utils/Core/QtMsgHandler.h"

namespace KtDsp {

DtmfDetector::DtmfDetector(const DtmfDetectorProfile& profile) : m_state(new DtmfState), m_profile(profile)
{
    const DtmfFreqSet& set = DtmfFreqs(profile.special);
    for (int f : set.cols) m_state->table.cols.push_back(float(f));
    for (int f : set.rows) m_state->table.rows.push_back(float(f));
    // Set-up uses the C library's maths; detectors may be made from several threads.
    Utils::GlobalMutexGuard lock;
    // The receiver keeps this as the callback's user pointer, so the detector must stay at one
    // address for its whole life.
    dtmf_rx_init(m_state.get(), &DtmfDetector::OnDetectCb, this, int(profile.sampleRate));
    dtmf_rx_configure(m_state.get(), profile.twistDb, profile.reverseTwistDb, profile.thresholdDbm0);
}

DtmfDetector::~DtmfDetector() = default;

void DtmfDetector::PutSample(int sample)
{
    // The unsigned steps keep just the low 16 bits before the sign is applied: 40000 becomes
    // -25536.
    const int16_t s = int16_t(uint16_t(unsigned(sample) & 0xFFFFu));
    dtmf_rx(m_state.get(), &s, 1);
}

// The digits move to m_lastTaken so that the returned reference survives the clearing of
// m_detected. With nothing new, m_lastTaken is left alone and the empty m_detected itself is
// returned.
const std::string& DtmfDetector::TakeDetected()
{
    if (m_detected.empty()) return m_detected;
    m_lastTaken = m_detected;
    m_detected.clear();
    return m_lastTaken;
}

void DtmfDetector::OnDetectCb(void* user, const char* digits, int count)
{
    static_cast<DtmfDetector*>(user)->OnDetect(digits, count);
}

// off marks where the new digits begin, so the symbol check does not scan earlier ones again.
void DtmfDetector::OnDetect(const char* digits, int len)
{
    ESS_ASSERT(len > 0);
    const size_t off = m_detected.size();
    m_detected.append(digits, size_t(len));
    ESS_ASSERT(std::string::npos == m_detected.find_first_not_of(PossibleSymbols(), off));
}

} // namespace KtDsp

namespace KtDsp {

namespace {

constexpr unsigned c_analysisRate = 8000;

[[noreturn]] void Refuse(const std::wstring& why)
{
    ESS_THROW_MSG(ReadDtmfError, why);
}

} // namespace

std::string ReadDtmf(const std::string& fileName, bool special)
{
    Utils::MsWaveReader reader(QString::fromStdString(fileName));
    const Utils::MsWaveReader::FmtChunk& fmt = reader.Format();
    // This also guarantees a step of at least 1 below; a lower rate would give 0 and a division by
    // zero in the position test.
    if (fmt.SampleRate < c_analysisRate)
        Refuse(L"sample rate " + std::to_wstring(fmt.SampleRate) + L" Hz is below 8000 Hz");
    if (fmt.Format != 1 && fmt.Format != 6 && fmt.Format != 7)
        Refuse(L"format " + std::to_wstring(fmt.Format) + L" is not PCM (1), A-law (6) or mu-law (7)");
    if (fmt.Channels == 0) Refuse(L"no channels");
    if (fmt.BitsPerSample == 0 || fmt.BitsPerSample % 8 != 0 || fmt.BitsPerSample > 32)
        Refuse(L"sample width of " + std::to_wstring(fmt.BitsPerSample) + L" bits is not 8, 16, 24 or 32");

    DtmfDetectorProfile prof;
    prof.twistDb = 8;
    prof.reverseTwistDb = 8;
    prof.thresholdDbm0 = -26;
    prof.special = special;
    prof.sampleRate = c_analysisRate;
    DtmfDetector detector(prof);

    // Decimation without a filter: the analysed rate is 8000 Hz only for whole multiples.
    const unsigned step = fmt.SampleRate / c_analysisRate;
    Utils::MsWaveReader::Iterator it(reader, 0);
    for (; !it.AtEnd(); it.Next())
    {
        // At 16000 Hz the step is 2 and positions 0, 2, 4 are kept. At 44100 Hz the division gives
        // 5, so 8820 samples a second reach a detector set for 8000.
        if (step != 1 && unsigned(it.Pos()) % step != 0) continue;
        // A-law and mu-law codes are taken from the low byte; PCM uses all 16 bits as a signed
        // value.
        const unsigned raw = unsigned(it.Get()) & 0xFFFFu;
        int sample = int16_t(uint16_t(raw));
        if (fmt.Format == 6)
            sample = PjMediaCore::AlawToLinear(uint8_t(raw & 0xFF));
        else if (fmt.Format == 7)
            sample = PjMediaCore::UlawToLinear(uint8_t(raw & 0xFF));
        detector.PutSample(sample);
    }
    // Returned by value: the digits are copied before the local detector, which owns the string,
    // is destroyed.
    return detector.TakeDetected();
}

int ReadDtmfFromFile(const Utils::ArgStringList& args)
{
    if (args.size() != 1)
    {
        std::cout << "Wrong cmd. Expected: ReadDtmfFromFile filename" << std::endl;
        return -1;
    }
    std::string digits;
    try
    {
        digits = ReadDtmf(args.front(), true);
    }
    catch (const std::exception& e)
    {
        std::cout << "ReadDtmfFromFile: '" << args.front() << "' cannot be analysed: " << e.what() << std::endl;
        return 1;
    }
    // There is no line end to push the text out, so the flush makes the digits visible before
    // getchar blocks.
    std::cout << "Special dtmf signals detected: " << digits << std::flush;
    std::getchar();
    return 0;
}

namespace {
// The registrar's constructor does the work during static initialisation, so the entry exists only
// in programs that link this unit.
const Utils::AppEntryRegistrar g_readDtmfEntry("ReadDtmfFromFile", &ReadDtmfFromFile, true);
} // namespace

void LinkReadDtmfEntry() {}

} // namespace KtDsp
