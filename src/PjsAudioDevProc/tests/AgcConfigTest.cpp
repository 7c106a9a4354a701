#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>

#include "AppUtils/Core/AppConfigInstance.h"
#include "KtLogV2/tests/LogTestRoot.h"
#include "PjsAudioDevProc/Agc.h"

namespace {

// The process configuration exists once per process, so each case runs in a child
// that exits 0 for the classic frame power and 1 for DC removal, after checking the
// log line that names the choice.
int ChildChoice(const char* configText, const char* expectedLine)
{
    const char* tmp = std::getenv("TMPDIR");
    auto dir = boost::filesystem::path(tmp ? tmp : "/tmp") / boost::filesystem::unique_path("agccfg-%%%%%%");
    boost::filesystem::create_directories(dir);
    auto file = dir / "config.ini";
    std::ofstream(file.string()) << configText;
    AppUtils::AppConfigParams p;
    p.m_configName = file.wstring();
    p.m_appFolder = dir;
    AppUtils::AppConfigInstanceSet(p);
    boost::filesystem::remove_all(dir);

    KtLogV2::TestSupport::CapturingRoot root;
    KtLogV2::Log log{root.R(), "stream-1"};
    PjsAudioDev::Agc::AutomaticGainControl agc(log, 16000);
    bool seen = false;
    for (auto& l : root.Lines()) seen |= l.find(expectedLine) != std::string::npos;
    if (!seen) return 2;
    return agc.UsesClassicPower() ? 0 : 1;
}

TEST(AgcConfigDeathTest, FramePowerTypeKey)
{
    struct { const char* config; const char* line; int choice; } cases[] = {
        {"AgcFramePowerType = 0\n", "Run CLASSIC agc.", 0},
        {"AgcFramePowerType = 1\n", "Run DC_REMOVAL agc.", 1},
        {"AgcFramePowerType = 7\n", "Run CLASSIC agc.", 0},      // unusable: the Linux default
        {"AgcFramePowerType = one\n", "Run CLASSIC agc.", 0},
        {"Foo = 1\n", "AgcFramePowerType not found in app config...", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EXIT(std::exit(ChildChoice(c.config, c.line)), testing::ExitedWithCode(c.choice), "");
    }
}

} // namespace
