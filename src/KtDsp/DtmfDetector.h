#pragma once
// DTMF detection of one signal: a receiver fed sample by sample, the digits it
// reported kept until taken. One thread after construction (construction may run on
// any thread).
#include <memory>
#include <string>

#include "ESS/Exception.h"
#include "KtDsp/span_dtmf.h"
#include "Utils/Core/AppEntry.h"

namespace KtDsp {

struct DtmfDetectorProfile
{
    int twistDb = 8;
    int reverseTwistDb = 8;
    int thresholdDbm0 = -26;
    bool special = false;  // the special frequency set
    unsigned sampleRate = 8000;
};

class DtmfDetector
{
public:
    struct DtmfState : dtmf_rx_state_t {};

    explicit DtmfDetector(const DtmfDetectorProfile& profile);
    ~DtmfDetector();
    DtmfDetector(const DtmfDetector&) = delete;
    DtmfDetector& operator=(const DtmfDetector&) = delete;

    // The low 16 bits of sample, as a signed value.
    void PutSample(int sample);
    // Digits reported since the last call, oldest first; valid until the next call.
    const std::string& TakeDetected();

private:
    static void OnDetectCb(void* user, const char* digits, int count);
    void OnDetect(const char* digits, int count);

    std::unique_ptr<DtmfState> m_state;
    DtmfDetectorProfile m_profile;
    std::string m_detected;
    std::string m_lastTaken;
};

// A wave file that the DTMF analysis cannot handle (rate, format, channels, width).
class ReadDtmfError : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

// The digits of a wave file's first channel, analysed at 8000 Hz (every step-th sample
// of a file at step * 8000 Hz). PCM, A-law and mu-law files. Throws ESS::Exception
// (the wave reader's or ReadDtmfError) for files it cannot handle.
std::string ReadDtmf(const std::string& fileName, bool special);

// The entry "ReadDtmfFromFile": one argument, the wave file; prints the special-set
// digits and waits for one character on standard input. -1 for a wrong argument
// count; 1 with a message for a file that cannot be analysed; 0 otherwise.
int ReadDtmfFromFile(const Utils::ArgStringList& args);

// Does nothing; a program that calls it links the unit that registers
// "ReadDtmfFromFile" as a named entry.
void LinkReadDtmfEntry();

} // namespace KtDsp
