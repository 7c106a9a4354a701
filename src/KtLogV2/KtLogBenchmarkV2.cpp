/*
 * Measures how many records per second the logging library takes under different set-ups.
 * RunProfile builds a Bench, whose constructor replaces the directions of the process log root
 * with a single one, sets the level and picks a logging loop; Run then times that loop. The log
 * root is shared state, so profiles must run one after another, and the last replacement stays in
 * force after its Bench is gone.
 */
#include <iostream>

#include <boost/function.hpp>
#include <fmt/format.h>
#include <QDir>

#include "ESS/Exception.h"
#include "KtLogV2/KtLogDirectionsV2.h"
#include "KtLogV2/KtLogEntriesV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Platform/Base/WritableDataDir.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/QtMsgHandler.h"
#include "Utils/Core/TimerTicks.h"

namespace KtLogV2 {

namespace {

enum LoadMode { CharFormat = 0, CharStr = 1, WCharStr = 2 };

std::string LoadModeToStr(LoadMode mode)
{
    switch (mode) {
    case CharFormat: return "CharFormat";
    case CharStr: return "CharStr";
    case WCharStr: return "WCharStr";
    }
    ESS_THROW_NO_RETURN;
}

// Filled by position in the entries below, so reordering the three flags would swap their meaning
// without a compile error.
struct Profile
{
    bool m_nonActive;
    bool m_nullDevice;
    bool m_nullFormatter;
    LoadMode m_loadMode;
    unsigned m_count;
};

std::string ProfileText(const Profile& p)
{
    return fmt::format("{} for load {}; dev {}; fmt {}", p.m_nonActive ? "non-active" : "active",
                       LoadModeToStr(p.m_loadMode), p.m_nullDevice ? "null" : "file",
                       p.m_nullFormatter ? "null" : "csv");
}

// The stored loop captures this, so a Bench must stay where it was built and not be copied.
class Bench
{
public:
    explicit Bench(const Profile& profile)
        : m_profile(profile), m_log(RootLog(), "Bench", CtorMode::Generator)
    {
        GetLogRoot().ChangeDirections([this](LogDirections& dirs) { BenchDirections(dirs); });
        m_log.SetLevel(LevelMaskFromLevel(m_profile.m_nonActive ? 1 : 16), true);
        // Chosen once here, so the timed part holds one indirect call and no choice per record.
        switch (m_profile.m_loadMode) {
        case CharFormat: m_load = [this] { LoopCharFormat(); }; break;
        case CharStr: m_load = [this] { LoopCharStr(); }; break;
        case WCharStr: m_load = [this] { LoopWCharStr(); }; break;
        }
        // Written before the timer starts, so it does not count towards the rate.
        m_log.Add(StdTags::Important, ("Profile: " + ProfileText(m_profile)).c_str());
    }

    std::string Run()
    {
        Utils::TimerTicks timer;
        timer.Reset();
        timer.Start();
        m_load();
        const unsigned elapsed = timer.Elapsed();
        // Too short a run gives no usable rate; the check also keeps a zero out of the division.
        // 131072 records in 500 ms would give 262144 per second.
        if (elapsed < 100) return fmt::format("Too fast for profile '{}'", ProfileText(m_profile));
        const double rate = m_profile.m_count / (elapsed / 1000.0);
        const QString rateText = Utils::BytesToText(qint64(rate), 1000, 2, "%1%2");
        return fmt::format("{} rec/sec for profile '{}'; elapsed {} ms", rateText.toStdString(),
                           ProfileText(m_profile), elapsed);
    }

private:
    void BenchDirections(LogDirections& dirs)
    {
        // Without this the outputs already configured would be measured as well.
        dirs.m_items.clear();
        LogDirections::Direction dir;
        dir.m_id = "bench-dir";
        if (m_profile.m_nullFormatter) dir.m_formatter = std::make_shared<NullFormatter>();
        else dir.m_formatter = CreateCsvFormatter();
        if (m_profile.m_nullDevice) dir.m_device = std::make_shared<DevNull>();
        else dir.m_device = CreateLogFileOutput(Platform::GetTempDir()).m_device;
        dirs.Add(dir);
    }

    void LoopCharFormat()
    {
        for (unsigned i = 0; i < m_profile.m_count; ++i) m_log.Add(StdTags::Info, "loop {} value", i);
    }
    void LoopCharStr()
    {
        for (unsigned i = 0; i < m_profile.m_count; ++i) m_log.Add(StdTags::Info, "loop {} value");
    }
    void LoopWCharStr()
    {
        for (unsigned i = 0; i < m_profile.m_count; ++i) m_log.Add(StdTags::Info, L"loop {} value");
    }

    Profile m_profile;
    Log m_log;
    boost::function<void()> m_load;
};

void RunProfile(const Profile& profile)
{
    Bench bench(profile);
    std::cout << bench.Run() << std::endl;
}

} // namespace

int KtLogBenchEntry(const Utils::ArgStringList&)
{
    // The first three profiles shed cost step by step: first the file, then the CSV formatting.
    // The next two vary only the kind of message text.
    const unsigned n = 131072;
    RunProfile({false, false, false, CharFormat, n});
    RunProfile({false, true, false, CharFormat, n});
    RunProfile({false, true, true, CharFormat, n});
    RunProfile({false, true, true, CharStr, n});
    RunProfile({false, true, true, WCharStr, n});
    // 320 times the usual count, as a run under 100 ms would report no rate.
    RunProfile({true, false, false, CharFormat, 41943040});
    return 0;
}

int KtLogBenchLoopEntry(const Utils::ArgStringList& args)
{
    // The largest 32-bit value, used unless exactly one argument gives a count.
    unsigned count = 4294967295u;
    if (args.size() == 1) count = Utils::LexicalCast<unsigned>(args.front());
    RunProfile({false, true, false, WCharStr, count});
    return 0;
}

} // namespace KtLogV2
