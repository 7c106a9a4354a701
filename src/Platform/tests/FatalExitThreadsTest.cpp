#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "Platform/Base/FatalExit.h"

// A second thread that fails while the first one's exit listener is still at work (a
// crash report being written) must not end the process under it: the listener finishes
// and its stage-1 round still comes. The child captures its own standard error in a pipe
// to see the second thread's text arrive, and reports on the real one.
TEST(FatalExitDeathTest, AnotherThreadFailingDoesNotCutTheListenerShort)
{
    EXPECT_EXIT(
        {
            ::alarm(30);
            const int real = ::dup(2);
            int pipeFds[2];
            if (::pipe(pipeFds) != 0 || ::dup2(pipeFds[1], 2) < 0) std::_Exit(9);
            auto say = [real](const std::string& s) { (void)!::write(real, s.data(), s.size()); };
            auto h = Platform::SubscribeExit([&](const Platform::ExitInformation& i) {
                if (i.stage == 1) {
                    say("[stage 1]");
                    return;
                }
                std::thread([] { Platform::AbnormalExit(L"second failure", L"", 0); }).detach();
                // Wait until the second thread has shown its text: it is on the fatal path.
                std::string seen;
                char buf[256];
                while (seen.find("second failure\n") == std::string::npos) {
                    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
                    if (n <= 0) std::_Exit(8);
                    seen.append(buf, size_t(n));
                }
                say("[report written]");
            });
            Platform::AbnormalExit(L"first failure", L"", 0);
        },
        testing::ExitedWithCode(Platform::FatalExitCode), "^\\[report written\\]\\[stage 1\\]$");
}
