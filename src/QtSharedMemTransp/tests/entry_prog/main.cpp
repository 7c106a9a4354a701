// The program's start-up in debug mode, reduced to what the entries need: the locale,
// the executable name, the delayed initialisers and the "/entry" switch.
#include "QtSharedMemTransp/SharedMemTranspEntry.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"
#include "Utils/Core/StringUtils.h"

int main(int argc, char* argv[])
{
    Utils::InitProcessLocale();
    Utils::ExeName::Init(argc, argv, "{", "}");
    QtSharedMemTransp::LinkSharedMemTranspTest();
    Utils::DelayInitHost::Instance().DoInit();
    return Utils::AppEntry::Run("", true);
}
