#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "CitrixSdk/CitrixSdk.h"
#include "HalvoxControl/HvcTransport.h"
#include "KtMeta/KtMetaEnum.h"
#include "Utils/Core/IBasicInterface.h"

namespace Citrix::KtVirtChannel {

// The driver object behind the seven driver entries; the client's integer statuses.
class IDriverApi
{
public:
    virtual ~IDriverApi() = default;
    virtual int Open(CitrixSdk::VD* pVd, CitrixSdk::VDOPEN* pOpen, uint16_t* pSize) = 0;
    virtual int Close(CitrixSdk::VD* pVd, CitrixSdk::DLLCLOSE* pClose, uint16_t* pSize) = 0;
    virtual int Info(CitrixSdk::VD* pVd, CitrixSdk::DLLINFO* pInfo, uint16_t* pSize) = 0;
    virtual int Poll(CitrixSdk::VD* pVd, CitrixSdk::DLLPOLL* pPoll, uint16_t* pSize) = 0;
    virtual int QueryInformation(CitrixSdk::VD* pVd, CitrixSdk::VDQUERYINFORMATION* pQuery, uint16_t* pSize) = 0;
    virtual int SetInformation(CitrixSdk::VD* pVd, CitrixSdk::VDSETINFORMATION* pSet, uint16_t* pSize) = 0;
    virtual int GetLastError(CitrixSdk::VD* pVd, CitrixSdk::VDLASTERROR* pLastError) = 0;
};

// Process attach and detach (ELF constructor and destructor of the plug-in).
void AttachDriver();
void DetachDriver();
// The driver object, created on first use (the export GetDriver).
IDriverApi* GetDriver();

// The seven entries: forward to the driver object; 1029 and a line in the client's log
// when there is none. No exception leaves them.
int DriverOpen(CitrixSdk::VD* pVd, CitrixSdk::VDOPEN* pOpen, uint16_t* pSize);
int DriverClose(CitrixSdk::VD* pVd, CitrixSdk::DLLCLOSE* pClose, uint16_t* pSize);
int DriverInfo(CitrixSdk::VD* pVd, CitrixSdk::DLLINFO* pInfo, uint16_t* pSize);
int DriverPoll(CitrixSdk::VD* pVd, CitrixSdk::DLLPOLL* pPoll, uint16_t* pSize);
int DriverQueryInformation(CitrixSdk::VD* pVd, CitrixSdk::VDQUERYINFORMATION* pQuery, uint16_t* pSize);
int DriverSetInformation(CitrixSdk::VD* pVd, CitrixSdk::VDSETINFORMATION* pSet, uint16_t* pSize);
int DriverGetLastError(CitrixSdk::VD* pVd, CitrixSdk::VDLASTERROR* pLastError);

// The module's glue: Load fills the link with the eight procedures and keeps the
// client's library manager; the open procedure binds the client's tables.
int Load(CitrixSdk::DLLLINK* pLink);
// A line in the client's log ("CTXLOG" table, class 128, value 1) once it is bound.
void LogToCitrixClient(const std::string& text);

// Which entry the configuration starts.
class CitrixClientEntryPoint : public KtMeta::SmartEnumT<CitrixClientEntryPoint>
{
public:
    enum Value : int32_t { Undefined = 0, CitrixVirtChannelEchoTest = 1, StartVdiHalvox = 2 };
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table();
};

// The body of DriverOpen: channel, cookie, start-up, configuration, crash-report
// clean-up, crash hook, logging, console and the configured entry.
int AppInitializing(CitrixSdk::VD* pVd, CitrixSdk::VDOPEN* pOpen, uint16_t* pSize);

// The channel as a control transport (client role), on the calling message thread.
std::unique_ptr<HalvoxControl::IHvcTransp> CreateCitrixHvcTransp(iCore::MsgThread& thread, const KtLogV2::Log& log,
                                                                 HalvoxControl::IHvcTranspEvents* events);

// The echo-test entry: its own message thread "EchoServer".
std::unique_ptr<Utils::IVirtualDestroy> RunEchoTest();

} // namespace Citrix::KtVirtChannel
