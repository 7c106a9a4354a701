#include "KtVirtChannel/Driver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "CrashReporter/CrHook.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtVirtChannel/DriverCore.h"

namespace Citrix::KtVirtChannel {

using namespace CitrixSdk;
using namespace KtLogV2::StdTags;

namespace {

std::atomic<IDriverApi*> g_iDriver{nullptr};
std::atomic<PLOGWRITE> g_clientLog{nullptr};
std::atomic<LIBMGRTABLE*> g_libMgr{nullptr};
// The process that began an open (0 before any), and what its host threads were doing
// with the driver. A child that the host forks holds a copy of these and of our objects,
// but none of our threads: a lock one of them held at the fork stays held there for ever.
// So an open marks the process before it takes the lock, and the lock is only ever held
// while m_inside counts a call.
std::atomic<pid_t> g_openedBy{0};
std::atomic<int> g_inside{0};     // opens and closes under way (counted around the lock)
std::atomic<bool> g_open{false};  // an open succeeded and no close followed

// A child forked while its parent's driver was open, or while a thread of the parent
// was inside an open or a close: it must answer at once, without our lock or the log's.
// A child forked while its parent's driver was closed and idle starts afresh.
bool InForkedChild()
{
    const pid_t opener = g_openedBy.load();
    return opener != 0 && opener != ::getpid() && (g_inside.load() != 0 || g_open.load());
}

// One open or close of this process: counted before the lock is taken and after it is
// released.
class InsideCall
{
public:
    InsideCall() { ++g_inside; }
    ~InsideCall() { --g_inside; }
    InsideCall(const InsideCall&) = delete;
    InsideCall& operator=(const InsideCall&) = delete;
};

class Driver : public IDriverApi
{
public:
    static Driver& Instance()
    {
        static Driver* p = new Driver();  // never destroyed
        return *p;
    }

    int Open(VD* pVd, VDOPEN* pOpen, uint16_t* pSize) override
    {
        // A child of a host whose driver is open or being opened or closed: the driver
        // is its parent's, so the open is refused as the open of an open driver is.
        if (InForkedChild()) return CLIENT_ERROR_DRIVER_BAD_CONFIG;
        g_openedBy = ::getpid();
        InsideCall inside;
        std::lock_guard<std::mutex> lock(m_openClose);
        m_log.Add(KtLogV2::StdTags::Info, "DriverOpen entered");
        const bool hadCore = KtVirtualChannelDriverIsValid();
        int rc = 0;
        try {
            rc = AppInitializing(pVd, pOpen, pSize);
        } catch (...) {
            // A failed open leaves nothing behind: the next open starts afresh.
            if (!hadCore) ReleaseAll();
            throw;
        }
        if (rc != 0) {
            m_log.Add(KtLogV2::StdTags::Info, "DriverOpen, failed: {}", rc);
            if (!hadCore) ReleaseAll();
            return rc;
        }
        g_open = true;
        // A host that ends without DriverClose: the plug-in's threads end before the
        // process's static objects go.
        static std::once_flag atExit;
        std::call_once(atExit, [] { std::atexit(&ReleaseAtExit); });
        return rc;
    }
    int Close(VD*, DLLCLOSE*, uint16_t*) override
    {
        // A child forked from a process whose driver was open, or being opened or closed,
        // holds only copies: the threads to end are the parent's, and our lock or the
        // log's may have been held by one of them at the fork. Nothing to do, at once.
        if (InForkedChild()) return 0;
        InsideCall inside;
        std::lock_guard<std::mutex> lock(m_openClose);
        m_log.Add(KtLogV2::StdTags::Info, "DriverClose entered");
        ReleaseAll();
        g_open = false;
        return 0;
    }
    // The end of the process or the unloading of the plug-in without a close. Nothing
    // in a forked child: the lock may have been held by a parent's thread at the fork,
    // and the threads to end are the parent's.
    void Release()
    {
        if (InForkedChild()) return;
        InsideCall inside;
        std::lock_guard<std::mutex> lock(m_openClose);
        ReleaseAll();
        g_open = false;
    }
    int Info(VD* pVd, DLLINFO* pInfo, uint16_t* pSize) override
    {
        m_log.Add(KtLogV2::StdTags::Info, "DriverInfo entered");
        *pSize = 8;
        const uint16_t had = pInfo->ByteCount;
        pInfo->ByteCount = ModuleInfoSize;
        if (had < ModuleInfoSize) {
            m_log.Add(KtLogV2::StdTags::Info, "DriverInfo: CLIENT_ERROR_BUFFER_TOO_SMALL");
            return CLIENT_ERROR_BUFFER_TOO_SMALL;
        }
        uint8_t* b = pInfo->pBuffer;
        const uint16_t count = ModuleInfoSize;
        std::memcpy(b + 0, &count, 2);
        b[3] = 3;
        std::memcpy(b + 19, "ICA", 4);
        const uint32_t mask = pVd->ChannelMask;
        std::memcpy(b + 36, &mask, 4);
        const uint16_t zero = 0;
        std::memcpy(b + 40, &zero, 2);
        m_log.Add(KtLogV2::StdTags::Info, "DriverInfo: CLIENT_STATUS_SUCCESS");
        return 0;
    }
    int Poll(VD* pVd, DLLPOLL* pPoll, uint16_t* pSize) override { return KtVirtChannelDriverPoll(pVd, pPoll, pSize); }
    int QueryInformation(VD*, VDQUERYINFORMATION*, uint16_t*) override
    {
        m_log.Add(KtLogV2::StdTags::Info, "DriverQueryInformation entered");
        return 0;
    }
    int SetInformation(VD*, VDSETINFORMATION* pSet, uint16_t*) override
    {
        switch (pSet ? pSet->VdInformationClass : -1) {
        case VdDisableModule: m_log.Add(KtLogV2::StdTags::Info, "DriverSetInformation VdDisableModule"); break;
        case VdFlush: m_log.Add(KtLogV2::StdTags::Info, "DriverSetInformation VdFlush"); break;
        case VdSupportHighThroughput: m_log.Add(KtLogV2::StdTags::Info, "DriverSetInformation VdSupportHighThroughput"); break;
        default: break;
        }
        return 0;
    }
    int GetLastError(VD*, VDLASTERROR*) override
    {
        m_log.Add(KtLogV2::StdTags::Info, "DriverGetLastError entered");
        return 0;
    }

private:
    Driver() : m_log(KtLogV2::RootLog(), "Driver") {}
    static void ReleaseAtExit() { Instance().Release(); }
    // The core with the entry's threads, then the crash handlers: the host gets its
    // own handlers back once no thread of ours runs.
    static void ReleaseAll()
    {
        ReleaseKtVirtualChannelDriver();
        CrashReporter::UninstallSegfaultFilter();
    }

    KtLogV2::Log m_log;
    std::mutex m_openClose;  // open and close may come from different host threads
};

// Every entry: no driver object answers 1029; nothing thrown reaches the client.
template<class F>
int Guarded(const char* entry, F f)
{
    IDriverApi* d = g_iDriver;
    if (!d) {
        LogToCitrixClient("Failed! g_iDriver == nullptr;");
        return CLIENT_ERROR_DRIVER_BAD_CONFIG;
    }
    try {
        return f(*d);
    } catch (const std::exception& e) {
        const std::string text = std::string(entry) + ": exception " + e.what();
        LogToCitrixClient(text);
        KtLogV2::RootLog().Add(Error, "{}", text);
    } catch (...) {
        LogToCitrixClient(std::string(entry) + ": unknown exception");
        KtLogV2::RootLog().Add(Error, "{}: unknown exception", entry);
    }
    return CLIENT_ERROR_DRIVER_BAD_CONFIG;
}

// The glue's procedures.
int ProcLoad(void* pLink, void*, uint16_t*) { return Load(static_cast<DLLLINK*>(pLink)); }
int ProcUnload(void*, void*, uint16_t*) { return 0; }
int ProcOpen(void* pVdv, void* pOpenv, uint16_t* pSize)
{
    VD* pVd = static_cast<VD*>(pVdv);
    VDOPEN* pOpen = static_cast<VDOPEN*>(pOpenv);
    // A forked child of a busy host is answered at once: the core's lock may have been
    // held by a parent's thread at the fork, and its VD is its parent's copy.
    if (InForkedChild()) return DriverOpen(pVd, pOpen, pSize);
    if (LIBMGRTABLE* mgr = g_libMgr) {
        for (const char* name : BoundTables) {
            void** table = nullptr;
            if (mgr->pBindTable && mgr->pBindTable(name, &table) == 0 && std::strcmp(name, "CTXLOG") == 0 && table)
                g_clientLog = reinterpret_cast<PLOGWRITE>(table[2]);
        }
    }
    // An open while the driver is open is refused; the open driver's VD stays as it is
    // (its arrivals still read it).
    if (KtVirtualChannelDriverIsValid()) return DriverOpen(pVd, pOpen, pSize);
    std::memset(pVd, 0, sizeof *pVd);
    pVd->pWdLink = pOpen->pWdLink;
    const int rc = DriverOpen(pVd, pOpen, pSize);
    pVd->ChannelMask = pOpen->ChannelMask;
    return rc;
}
int ProcClose(void* pVd, void* p, uint16_t* s) { return DriverClose(static_cast<VD*>(pVd), static_cast<DLLCLOSE*>(p), s); }
int ProcInfo(void* pVd, void* p, uint16_t* s) { return DriverInfo(static_cast<VD*>(pVd), static_cast<DLLINFO*>(p), s); }
int ProcPoll(void* pVd, void* p, uint16_t* s) { return DriverPoll(static_cast<VD*>(pVd), static_cast<DLLPOLL*>(p), s); }
int ProcQuery(void* pVdv, void* p, uint16_t* s)
{
    auto* q = static_cast<VDQUERYINFORMATION*>(p);
    VD* pVd = static_cast<VD*>(pVdv);
    if (q->VdInformationClass == VdLastError) {
        if (q->VdInformationLength < int32_t(VdLastErrorSize)) return CLIENT_ERROR_BUFFER_TOO_SMALL;
        const int rc = DriverGetLastError(pVd, static_cast<VDLASTERROR*>(q->pVdInformation));
        q->VdReturnLength = VdLastErrorSize;
        return rc;
    }
    return DriverQueryInformation(pVd, q, s);
}
int ProcSet(void* pVd, void* p, uint16_t* s)
{
    return DriverSetInformation(static_cast<VD*>(pVd), static_cast<VDSETINFORMATION*>(p), s);
}

void* g_procs[8] = {reinterpret_cast<void*>(&ProcLoad),  reinterpret_cast<void*>(&ProcUnload),
                    reinterpret_cast<void*>(&ProcOpen),  reinterpret_cast<void*>(&ProcClose),
                    reinterpret_cast<void*>(&ProcInfo),  reinterpret_cast<void*>(&ProcPoll),
                    reinterpret_cast<void*>(&ProcQuery), reinterpret_cast<void*>(&ProcSet)};

} // namespace

void AttachDriver() { g_iDriver = &Driver::Instance(); }
void DetachDriver()
{
    // Unloaded without a close: the core and its threads go while the module's code and
    // static objects are still there.
    if (g_iDriver) Driver::Instance().Release();
    g_iDriver = nullptr;
}

IDriverApi* GetDriver()
{
    if (!g_iDriver) g_iDriver = &Driver::Instance();
    return g_iDriver;
}

int Load(DLLLINK* pLink)
{
    if (!pLink) return CLIENT_ERROR_NULL_MEM_POINTER;
    pLink->ProcCount = 8;
    pLink->pProcedures = g_procs;
    g_libMgr = pLink->pLibMgr;
    return 0;
}

void LogToCitrixClient(const std::string& text)
{
    if (PLOGWRITE fn = g_clientLog) fn(128, 1, text.c_str());
}

int DriverOpen(VD* pVd, VDOPEN* pOpen, uint16_t* pSize)
{
    return Guarded("DriverOpen", [&](IDriverApi& d) { return d.Open(pVd, pOpen, pSize); });
}
int DriverClose(VD* pVd, DLLCLOSE* pClose, uint16_t* pSize)
{
    return Guarded("DriverClose", [&](IDriverApi& d) { return d.Close(pVd, pClose, pSize); });
}
int DriverInfo(VD* pVd, DLLINFO* pInfo, uint16_t* pSize)
{
    return Guarded("DriverInfo", [&](IDriverApi& d) { return d.Info(pVd, pInfo, pSize); });
}
int DriverPoll(VD* pVd, DLLPOLL* pPoll, uint16_t* pSize)
{
    return Guarded("DriverPoll", [&](IDriverApi& d) { return d.Poll(pVd, pPoll, pSize); });
}
int DriverQueryInformation(VD* pVd, VDQUERYINFORMATION* pQuery, uint16_t* pSize)
{
    return Guarded("DriverQueryInformation", [&](IDriverApi& d) { return d.QueryInformation(pVd, pQuery, pSize); });
}
int DriverSetInformation(VD* pVd, VDSETINFORMATION* pSet, uint16_t* pSize)
{
    return Guarded("DriverSetInformation", [&](IDriverApi& d) { return d.SetInformation(pVd, pSet, pSize); });
}
int DriverGetLastError(VD* pVd, VDLASTERROR* pLastError)
{
    return Guarded("DriverGetLastError", [&](IDriverApi& d) { return d.GetLastError(pVd, pLastError); });
}

} // namespace Citrix::KtVirtChannel
