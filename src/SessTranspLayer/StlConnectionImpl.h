#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "KtLogV2/KtLogNodeV2.h"
#include "KtMeta/KtMetaEnum.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/Core/Fsm.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace SessTranspLayer {

// The number of a client's cmdConnect (see SetFirstPacketNumberForTest). Any thread.
uint16_t FirstPacketNumber();

// One end of a session (see StlConnection). Lives on the message thread it was created
// on; every call, callback, posted event and timer runs there, so nothing is locked.
// Events raised inside a transition are posted to that thread, never dispatched there.
class StlConnectionImpl : public IStlTransport2Owner, public iCore::MsgObject
{
public:
    class St : public KtMeta::SmartEnumT<St>
    {
    public:
        enum EnumType : int32_t
        {
            stInitialCli = 0,
            stInitialSrv = 1,
            stWaitConnected = 2,
            stConnected = 3,
            stWaitDisc = 4,
            stWaitTranspCli = 5,
        };
        using SmartEnumT::SmartEnumT;
        static const KtMeta::EnumRawInfo& Table();
        static std::string Name(EnumType s);
    };

    class EvBase : public Utils::FsmBaseEvent
    {
    };
    class EvConnectCmd : public EvBase {};
    class EvWaitTranspCmd : public EvBase {};
    class EvConnectPackCmd : public EvBase {};
    class EvConnected : public EvBase {};
    class EvDiscUserCmd : public EvBase {};
    class EvDiscPackCmd : public EvBase {};
    class EvDisconected : public EvBase {};
    class EvPing : public EvBase {};
    class EvPong : public EvBase {};
    class EvErr : public EvBase
    {
    public:
        explicit EvErr(DiscCause cause) : m_cause(cause) {}
        std::wstring ToString() const override;
        DiscCause m_cause;
    };
    class EvRxData : public EvBase
    {
    public:
        explicit EvRxData(const Utils::ByteArray& data) : m_data(data) {}
        Utils::ByteArray m_data;
    };

    struct Session
    {
        uint32_t m_id = 0;
        uint16_t m_txNum = 0;
        uint16_t m_rxNum = 0;
        uint64_t m_dst = 0;
    };

    StlConnectionImpl(const StlConnectionEnv& env, const KtLogV2::Log& parentLog, IStl2Owner& owner,
                      IStlTransport& transport);
    ~StlConnectionImpl() override;

    // IStlTransport2Owner
    void OnTransportConnected() override;
    void OnTransportData(const Utils::ByteArray& data) override;
    void OnTransportError(const std::wstring& reason) override;

    // The wrapper's operations.
    void Connect();
    void Disconnect();
    void CloseOnError(const DiscCause& cause);
    void SendData(const Utils::ByteArray& data);
    bool IsConnected() const { return m_fsm.GetState() == St::stConnected; }
    bool IsConnecting() const { return m_fsm.GetState() == St::stWaitConnected; }
    StlStatistics GetStatistics() const { return m_stat; }
    uint64_t SrcId() const { return m_srcId; }
    St::EnumType State() const { return m_fsm.GetState(); }

private:
    using FsmT = Utils::Fsm<EvBase, St::EnumType>;

    // Per-connection environment: timers, the answer table and the reader.
    struct SessionEnv
    {
        explicit SessionEnv(iCore::MsgThread& thread, int respTimeoutMs);

        int m_respTimeoutMs;
        iCore::MsgTimerEx m_pingTimer;  // client: pings; server: receive watchdog
        std::map<uint16_t, uint16_t> m_answers;  // request -> answering command
        std::map<uint16_t, std::unique_ptr<iCore::MsgTimerEx>> m_rspTimers;  // by answering command
        StlPacketSerializer m_serializer;
    };

    bool IsClientMode() const { return m_env.m_mode == 1; }
    void RegisterClient();
    void RegisterServer();

    // Receive path.
    bool ValidateRxPacket(const StlPacket& p);
    bool SrvPrcInitialPacket(const StlPacket& p);
    bool CliPrcInitialPacket(const StlPacket& p);
    void DispatchRxPacket(const StlPacket& p);
    void TakePacket(const StlPacket& p);
    // "Broken frame: <what>" at Warning, at most CBrokenFrameLines per window; the count
    // of the others follows with the next window's first line.
    void LogBrokenFrame(const std::string& what);
    static constexpr unsigned CBrokenFrameLines = 10;
    static constexpr unsigned CBrokenFrameWindowMs = 60000;

    // Actions.
    void StartCliSession();
    void StartPing();
    void BeginDisc();
    void OnRemoteDisc();
    void OnRxData(const EvRxData& ev);
    void OnDisconnectedPack();
    void CliRestartOrRetrySession(const EvErr& ev);
    void SrvAcceptSession();
    void SrvOnPing();
    void SrvCloseOnError(const EvErr& ev);
    void OnSessionConnected();

    // awaitAnswer false: no response timer for a request whose answer nobody waits for.
    void SendCmd(StlCmd::Value cmd, const Utils::ByteArray& data = Utils::ByteArray(), bool awaitAnswer = true);
    void SendRaw(const StlPacket& p);
    void CloseSession(const DiscCause& cause);
    void NewSession();
    void RestartRxWatchdog();
    void OnRspTimeout();
    void OnRxPingTimeout();

    void LogEvent(const EvBase& ev);
    void Dispatch(const EvBase& ev);
    void PostEvent(std::shared_ptr<EvBase> ev);
    template<class TEv, class... A>
    void Post(A&&... args) { PostEvent(std::make_shared<TEv>(std::forward<A>(args)...)); }

    void OnFsmStateChanged(St::EnumType oldState, St::EnumType newState);
    void OnFsmNoTransition(const EvBase& ev);

    const StlConnectionEnv m_env;
    const uint64_t m_srcId;
    IStl2Owner& m_owner;
    IStlTransport& m_transport;
    StlStatistics m_stat;
    KtLogV2::Log m_log;
    KtLogV2::Tag m_tagPacket{16, "packet"};
    KtLogV2::Tag m_tagState{16, "state"};
    KtLogV2::Tag m_tagFsmEv{16, "FsmEv"};
    KtLogV2::Tag m_tagFsmWarning{16, "FsmWarning"};
    KtLogV2::Tag m_tagFsmErr{16, "FsmErr"};
    FsmT m_fsm;
    std::unique_ptr<Session> m_currSession;
    std::unique_ptr<SessionEnv> m_sessEnv;
    unsigned m_brokenWindowStart = 0;
    unsigned m_brokenLogged = 0;
    unsigned m_brokenSuppressed = 0;
};

} // namespace SessTranspLayer
