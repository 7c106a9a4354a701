// The media engine program, started by the plug-in as
//   CitrixHalvox/Halvox Citrix <parent pid> 127.0.0.1:<port>
#include <clocale>

#include "CrashReporterTestUtils/DebugEntries.h"
#include "KtDsp/DtmfDetector.h"
#include "Platform/Linux/SmBios.h"
#include "PjOpus/PcapToWave.h"
#include "QtSharedMemTransp/SharedMemTranspEntry.h"
#include "Utils/Core/MapCryptoStorage.h"
#include "VdiHalvox/AppStart.h"
#include "VdiHalvox/EngineEntry.h"

int main(int argc, char* argv[])
{
    // Wide-character functions must know non-ASCII letters: the program's text is UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Entries that live in static libraries register only when their unit is linked.
    VdiHalvox::LinkEngineEntries();
    CrashReporterTestUtils::LinkDebugEntries();
    Linux::LinkSmBiosEntry();
    QtSharedMemTransp::LinkSharedMemTranspTest();
    Utils::LinkStorageTestEntry();
    KtDsp::LinkReadDtmfEntry();
    PjOpus::LinkPcapToWaveEntry();
    // -1 becomes exit status 255.
    return VdiHalvox::AppMain(argc, argv);
}
