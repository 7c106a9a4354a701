#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "KtLogV2/KtLogOutputV2.h"
#include "KtLogV2/LogEncFileOutputV2.h"
#include "LogTestFiles.h"

namespace KtLogV2 {
namespace {

using TestSupport::TestDir;

// Named pipes where the decoder or the log file expects a regular file are refused at
// once instead of waiting for a peer that never comes. Each case runs in a child with
// a watchdog, so a hang fails instead of stopping the run.
TEST(KtLogNamedPipe, DecoderAndLogFileRefusePipesWithoutWaiting)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    TestDir dir;
    FileOutputRes good = CreateLogEncFileOutput((dir.Path() / "good.log").wstring());
    good.m_device->Write(L"a line");
    ASSERT_EQ(0, ::mkfifo((dir / "pipe.log").c_str(), 0600));
    ASSERT_EQ(0, ::mkfifo((dir / "out_dc.log").c_str(), 0600));
    const std::wstring pipe = (dir.Path() / "pipe.log").wstring();

    EXPECT_EXIT({ ::alarm(20); ::_exit(DecodeLogFile(pipe, (dir.Path() / "x.txt").wstring()) == "Can't open input file" ? 0 : 1); },
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT({ ::alarm(20); ::_exit(DecodeLogFile(good.m_fileName, (dir.Path() / "out_dc.log").wstring()) == "Can't open output file" ? 0 : 1); },
                testing::ExitedWithCode(0), "");
    Utils::ArgStringList file, folder;
    file.push_back(dir / "pipe.log");
    folder.push_back(dir.Path().string());
    EXPECT_EXIT({ ::alarm(20); ::_exit(LogDecrEntry(file) == 1 ? 0 : 2); }, testing::ExitedWithCode(0), "");
    EXPECT_EXIT({ ::alarm(20); ::_exit(LogDecrPathEntry(folder) == 1 ? 0 : 2); }, testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ::alarm(20);
            // A given name "app.log" is the file "app.log_pid<pid>".
            if (::mkfifo((dir / ("app.log_pid" + std::to_string(::getpid()))).c_str(), 0600) != 0) ::_exit(2);
            try {
                CreateLogFileOutput((dir.Path() / "app.log").wstring());
            } catch (const LogFileError&) {
                ::_exit(0);
            }
            ::_exit(1);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

} // namespace
} // namespace KtLogV2
