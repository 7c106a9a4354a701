// The program's start-up in debug mode, reduced to what the entries need: the locale,
// the executable name, the delayed initialisers and the "/entry" switch.
#include "QtSharedMemTransp/SharedMemTranspTest.h"
#include "Utils/AppEntry.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

int main(int argc, char* argv[])
{
    Utils::InitProcessLocale();
    Utils::ExeName::Init(argc, argv, "{", "}");
    QtSharedMemTransp::LinkSharedMemTranspTest();
    Utils::DelayInitHost::Instance().DoInit();
    return Utils::AppEntry::Run("", true);
}
