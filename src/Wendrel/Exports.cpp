// The two exports of the plug-in and its process attach and detach.
#include "CitrixSdk/CitrixSdk.h"
#include "KtVirtChannel/Driver.h"

extern "C" __attribute__((visibility("default"))) int Load(CitrixSdk::DLLLINK* pLink)
{
    // A host's thread: nothing thrown may leave.
    try {
        return Citrix::KtVirtChannel::Load(pLink);
    } catch (...) {
        return CitrixSdk::CLIENT_ERROR_DRIVER_BAD_CONFIG;
    }
}

// The driver object (the original's decorated "_GetDriver@0").
extern "C" __attribute__((visibility("default"))) void* GetDriver()
{
    try {
        return Citrix::KtVirtChannel::GetDriver();
    } catch (...) {
        return nullptr;
    }
}

__attribute__((constructor)) static void WendrelAttach() { Citrix::KtVirtChannel::AttachDriver(); }
__attribute__((destructor)) static void WendrelDetach() { Citrix::KtVirtChannel::DetachDriver(); }
