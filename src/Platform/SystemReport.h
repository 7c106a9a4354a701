#pragma once
#include <string>

namespace Platform {

// The five texts that describe the machine, in this order.
struct SystemReport
{
    std::wstring processors;
    std::wstring memory;
    std::wstring videoControllers;
    std::wstring soundDevices;   // followed by the media-driver list
    std::wstring displays;
};

// Collects the report from the system files below root ("" for the running system).
// Never throws: a section that fails holds its failure text (memory: empty). Blocks the
// calling thread for the file reads; any thread.
SystemReport GetSystemReport(const std::string& root = {});

} // namespace Platform
