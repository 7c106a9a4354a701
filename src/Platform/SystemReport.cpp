/*
 * Gathers the hardware texts one after another on the calling thread, passing the same root to
 * each collector so that all sections describe one file tree.
 */
#include "Platform/SystemReport.h"

#include "Platform/Linux/DisplayInfo.h"
#include "Platform/Linux/HardwareInfo.h"

namespace Platform {

SystemReport GetSystemReport(const std::string& root)
{
    SystemReport r;
    r.processors = Linux::GetProcessorsInfo(root);
    r.memory = Linux::GetMemoryInfo(root);
    r.videoControllers = Linux::GetVideoControllersInfo(root);
    r.soundDevices = Linux::GetSoundDevicesInfo(root);
    r.displays = Linux::GetMonitorsInfo(root);
    return r;
}

} // namespace Platform
