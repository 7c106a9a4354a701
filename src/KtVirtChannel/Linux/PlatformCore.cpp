// The core over the thin client's winstation driver.
#include <cstring>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogTraceV2.h"
#include "KtVirtChannel/DriverCore.h"

namespace Citrix::KtVirtChannel {

using namespace KtLogV2::StdTags;
using namespace CitrixSdk;

namespace {

// Names the channel in the open request, and again in the log lines about that request.
const char* const CChannelName = "KtSpVCh";

// The constructor runs the whole handshake with the winstation driver, so a finished object has an
// open channel and a registered arrival hook; a refused step throws out of the constructor. Later
// sends rely on what the handshake stored in m_params and in the two fields at the end of the
// class.
class DriverCore : public DriverCoreBase
{
public:
    DriverCore(const KtLogV2::Log& log, VD* pVd, VDOPEN* pOpen, uint16_t* pSize) : DriverCoreBase(log)
    {
        // The order matters: opening yields the channel number that SetWriteHook registers under,
        // SetWriteHook yields the pWdData that SetProperties passes on, and SetWriteHookEx decides
        // m_highThroughput.
        SetOpenVirtChannel(pVd, pOpen, pSize);
        SetWriteHook();
        SetWriteHookEx();
        if (m_highThroughput) SetProperties();
    }

    // The client polls when its output can take more: sends it refused go again.
    int OnPoll(VD*, DLLPOLL*, uint16_t*) override
    {
        KT_TRACE(true, *m_log, Warning, "OnPoll is called unexpectedly.");
        OnSendReady();
        return 0;
    }

protected:
    VdiCommon::SendDataRes SendPacketImpl(const DataPack& pack) override
    {
        ESS_ASSERT(m_pSendDataProc != 0);
        // Checked before the call, so an oversized packet never reaches the driver: with a maximum
        // of 8, 8 bytes are sent and 9 give Failed.
        if (pack.m_size > GetMaxDataSize()) return VdiCommon::SendDataRes(VdiCommon::SendDataRes::Failed);
        const int rc = m_pSendDataProc(m_params.m_pWdData, m_params.m_channel, pack.m_data, pack.m_size,
                                       ChannelCookie, 0);
        // TryLater tells the caller that the same packet may go again. CLIENT_ERROR_OUTBUF_FULL_HT
        // counts as such only in high-throughput mode; otherwise it ends as Failed, like any other
        // unlisted code.
        if (rc == CLIENT_ERROR_NO_OUTBUF || (rc == CLIENT_ERROR_OUTBUF_FULL_HT && m_highThroughput))
            return VdiCommon::SendDataRes(VdiCommon::SendDataRes::TryLater);
        if (rc == CLIENT_STATUS_SUCCESS) return VdiCommon::SendDataRes(VdiCommon::SendDataRes::Ok);
        return VdiCommon::SendDataRes(VdiCommon::SendDataRes::Failed);
    }

private:
    [[noreturn]] void Fail(int rc, const ESS::CppLocation& where)
    {
        throw InitializationException(L"InitializationException", where, rc);
    }

    // q only points at the caller's structure. The driver writes its answer there, so callers read
    // their own structure once the return code is a success.
    int Query(int cls, void* info, uint16_t len)
    {
        WDQUERYINFORMATION q{cls, info, len, 0};
        uint16_t size = sizeof q;
        return VdCallWd(WDxQUERYINFORMATION, &q, &size);
    }
    int Set(int cls, void* info, uint16_t len)
    {
        WDSETINFORMATION s{cls, info, len, 0};
        uint16_t size = sizeof s;
        return VdCallWd(WDxSETINFORMATION, &s, &size);
    }

    void SetOpenVirtChannel(VD* pVd, VDOPEN* pOpen, uint16_t* pSize)
    {
        m_params.m_pVd = pVd;
        *pSize = 24;
        OPENVIRTUALCHANNEL ovc{CChannelName, 0, 0};
        const int rc = Query(WdOpenVirtualChannel, &ovc, sizeof ovc);
        if (rc != CLIENT_STATUS_SUCCESS) {
            m_log->Add(Error, "Could not open '{}' channel, rc: {}", CChannelName, rc);
            Fail(rc, ESS_HERE);
        }
        // The modulo keeps the shift below the width of the 32-bit mask; channel 2 gives mask 4.
        if (pOpen) pOpen->ChannelMask = 1u << (ovc.Channel % 32);
        m_params.m_channel = ovc.Channel;
        m_log->Add(Info, "Opening channel {}", CChannelName);
    }

    void SetWriteHook()
    {
        VDWRITEHOOK h{};
        h.Type = m_params.m_channel;
        h.pVdData = m_params.m_pVd;
        h.pProc = &ICADataArrival;
        const int rc = Set(WdVirtualWriteHook, &h, sizeof h);
        if (rc != CLIENT_STATUS_SUCCESS) {
            m_log->Add(Error, "WdVirtualWriteHook failed, rc: {}", rc);
            Fail(rc, ESS_HERE);
        }
        m_log->Add(Info, "Writehook channel number={} vdwh.pVdData={} rc={}", h.Type,
                   fmt::ptr(static_cast<void*>(h.pVdData)), rc);
        // Although this was a set request, the driver has filled in the remaining fields of h.
        // They are copied because h is local, and m_procs is addressed by position, so the slot
        // order must stay as it is.
        m_params.m_pWdData = h.pWdData;
        m_params.m_procs[0] = h.pOutBufReserveProc;
        m_params.m_procs[1] = h.pOutBufAppendProc;
        m_params.m_procs[2] = h.pOutBufWriteProc;
        m_params.m_procs[3] = h.pAppendVdHeaderProc;
        m_params.m_maxWriteSize = h.MaximumWriteSize;
        m_params.m_queueProc = h.pQueueVirtualWriteProc;
    }

    void SetWriteHookEx()
    {
        VDWRITEHOOKEX h{};
        h.usVersion = 1;
        const int rc = Query(WdVirtualWriteHookEx, &h, sizeof h);
        if (rc != CLIENT_STATUS_SUCCESS) {
            m_log->Add(Error, "WdVirtualWriteHookEx failed, rc: {}", rc);
            Fail(rc, ESS_HERE);
        }
        // The version went in as 1 and is read back as the driver left it: zero turns high
        // throughput off, and the constructor then skips SetProperties.
        m_highThroughput = h.usVersion != 0;
        m_pSendDataProc = h.pSendDataProc;
    }

    void SetProperties()
    {
        WDHPCPROPERTIES p{};
        p.pWdData = m_params.m_pWdData;
        p.ulVdOptions = 3;
        p.usVersion = 1;
        const int rc = Set(WdHpcProperties, &p, sizeof p);
        if (rc != CLIENT_STATUS_SUCCESS) {
            m_log->Add(Error, "WdHpcProperties failed, rc: {}", rc);
            Fail(rc, ESS_HERE);
        }
    }

    PSENDDATAPROC m_pSendDataProc = nullptr;
    bool m_highThroughput = false;
};

} // namespace

std::unique_ptr<DriverCoreBase> CreateDriverCore(const KtLogV2::Log& log, VD* pVd, VDOPEN* pOpen, uint16_t* pSize)
{
    // pOpen may be null; the channel mask is then not reported.
    ESS_ASSERT(pVd && pSize);
    pVd->pPrivate = nullptr;
    *pSize = 24;
    auto core = std::make_unique<DriverCore>(log, pVd, pOpen, pSize);
    log.Add(Info, "{}", core->ParamsText());
    return core;
}

} // namespace Citrix::KtVirtChannel
