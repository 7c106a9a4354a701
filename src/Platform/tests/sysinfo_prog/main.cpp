// Starts like the deliverables in debug mode, so that "/entry <name>" runs an entry of
// the platform layer in a real process.
#include <clocale>

#include "Platform/Linux/SmBios.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"

int main(int argc, char* argv[])
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Linux::LinkSmBiosEntry();
    Utils::ExeName::Init(argc, argv, "{", "}");
    Utils::DelayInitHost::Instance().DoInit();
    return Utils::AppEntry::Run("app", true);
}
