#include "Platform/FatalExit.h"

#include <ctime>
#include <iostream>
#include <unistd.h>

#include "Utils/StringUtils.h"

namespace Platform {

void AbnormalExit(const std::wstring& text, const std::wstring& message, int value)
{
    std::wstring t = text.empty() ? L"<no description>" : text;
    char stamp[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    if (localtime_r(&now, &tmv)) std::strftime(stamp, sizeof stamp, "%Y-%b-%d %H:%M:%S", &tmv);
    std::cerr << std::endl << std::endl << "Aborted! " << stamp << std::endl
              << Utils::UnicodeToUtf8(t) << std::endl;
    _exit(FatalExitCode);
}

} // namespace Platform
