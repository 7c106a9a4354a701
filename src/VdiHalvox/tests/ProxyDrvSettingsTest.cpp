/*
 * Writes small ini texts to a temporary file, reads the proxy driver settings from them and
 * compares the values and the logged errors. Read does the whole round trip for one text, and the
 * test walks a table of cases through it. Each case gets its own configuration and log, so no
 * error line carries over to the next.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "AppUtils/Core/AppConfig.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "VdiHalvox/PjSndPort.h"

namespace {

struct Result
{
    VdiHalvox::ProxyDrvSettings s;
    std::vector<std::string> errors;
};

// The process id in the file name keeps test programs running side by side apart. The file is
// removed before returning, so the result holds nothing that depends on it.
Result Read(const std::string& ini)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/proxydrv_" + std::to_string(::getpid()) + ".ini";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // AppConfig opens the file.
    std::ofstream(path, std::ios::trunc) << ini;
    AppUtils::AppConfigParams p;
    p.m_configName = std::wstring(path.begin(), path.end());
    AppUtils::AppConfig cfg(p);
    KtLogV2::TestSupport::CapturingRoot logRoot;
    KtLogV2::Log log{logRoot.R(), "ProxyDrvShell"};
    Result r{VdiHalvox::ReadProxyDrvSettings(cfg, log), {}};
    for (const auto& l : logRoot.Lines())
        if (l.rfind("Error|", 0) == 0) r.errors.push_back(l);
    std::remove(path.c_str());
    return r;
}

} // namespace

TEST(ProxyDrvSettings, EchoCancellerChoiceAndTypoFallbacks)
{
    struct Case
    {
        const char* ini;
        bool webRtc;
        unsigned rate;
        int agc;
        const char* error;  // part of the one Error line, or null for none
    };
    // SBACP takes effect only at 16000; at 32000 or 48000 WebRTC is used without an error. An
    // unsupported rate of 44100 becomes 48000 with an error, and so WebRTC again. An AGC level of
    // 101 is cut to 100 and reported, while 100 itself passes silently.
    const Case cases[] = {
        {"", true, 48000, 5, nullptr},
        {"AecType = SBACP\nPreferredSampleRate = 48000\n", true, 48000, 5, nullptr},
        {"AecType = SBACP\nPreferredSampleRate = 16000\n", false, 16000, 5, nullptr},
        {"AecType = SBACP\nPreferredSampleRate = 32000\n", true, 32000, 5, nullptr},
        {"AecType = webrtc\nPreferredSampleRate = 16000\n", true, 16000, 5, "AecType: 'webrtc'"},
        {"AecType = SBACP\nPreferredSampleRate = 44100\n", true, 48000, 5, "PreferredSampleRate: 44100"},
        {"AgcMinLevelPerc = 101\n", true, 48000, 100, "AgcMinLevelPerc: 101"},
        {"AgcMinLevelPerc = 100\n", true, 48000, 100, nullptr},
    };
    for (const Case& c : cases)
    {
        const Result r = Read(c.ini);
        EXPECT_EQ(r.s.useWebRtcAec, c.webRtc) << c.ini;
        EXPECT_EQ(r.s.preferredSampleRate, c.rate) << c.ini;
        EXPECT_EQ(r.s.agcMinLevelPerc, c.agc) << c.ini;
        if (c.error)
        {
            // Must be an ASSERT: the next line reads errors[0].
            ASSERT_EQ(r.errors.size(), 1u) << c.ini;
            EXPECT_NE(r.errors[0].find(c.error), std::string::npos) << r.errors[0];
        }
        else
        {
            // The streamed operands are evaluated only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(r.errors.empty()) << c.ini << r.errors.front();
        }
    }
}
