/*
 * Runs one side of a link test over shared memory, as server or client. The entry function checks
 * the arguments and starts a message thread on which a single Test object does all the work.
 * Outgoing packets go from a timed burst through the protocol object, which hands its bytes to the
 * transport; incoming bytes take the reverse path and end in a check of the packet number.
 * Connecting starts the first burst, and each later one is set off by the transport reporting an
 * empty send queue. Either side ends by stopping its own thread.
 */
#include "QtSharedMemTransp/SharedMemTranspEntry.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "HvProtocol/HvProto.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtMeta/KtMetaInfo.h"
#include "KtMeta/KtMetaObject.h"
#include "Platform/OsServices.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Utils/Core/ByteArray.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/QtMsgHandler.h"
#include "Utils/Core/Random.h"
#include "Utils/Core/StatisticElement.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunnerFunc.h"

namespace QtSharedMemTransp {

namespace {

struct TestPacket : KtMeta::Object
{
    std::int32_t m_packetNum;
    Utils::ByteArray m_payload;

    TestPacket() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_packetNum);
        KT_META_FIELD(info, m_payload);
        return info;
    }
};

// Both lists hold the same packet because both roles send and receive it; Test needs no separate
// code for each direction.
struct RequestList : HvProtocol::CommandList
{
    RequestList() : CommandList(true) { Add<TestPacket>(false); }
};

struct RespList : HvProtocol::CommandList
{
    RespList() : CommandList(false) { Add<TestPacket>(false); }
};

// The send queue limit is the ring size times the factor: 4096 * 32 = 131072 bytes.
constexpr std::uint32_t CRingSize = 4096;
constexpr double CSendQueueFactor = 32.0;
constexpr int CStatPeriodMs = 15000;
constexpr int CKeyPeriodMs = 1000;

void PrintLine(const std::string& line) { std::cout << line << std::endl; }

std::string StatText(const Utils::IntStatistic& s)
{
    if (s.Empty()) return "(empty)";
    return fmt::format("packets {}, size {}", s.Count(),
                       Utils::BytesToText(s.Sum(), 1024, 1, "%1%2").toStdString());
}

// One side of the run. Lives on the message thread "Test", which owns it; everything of
// it (transport events, protocol, timers, posted calls) runs there.
class Test : public iCore::MsgObject
{
public:
    Test(bool server, const std::wstring& name)
        : MsgObject(OwnedByThread), m_log(KtLogV2::RootLog(), "Test"), m_server(server),
          m_proto(server, m_log, [this](const Utils::ByteArray& b) { SendData(b); },
                  [this](const HvProtocol::Packet& p) { return OnTestPacket(p); }),
          m_random(server ? 1 : 10)
    {
        // The handler dereferences m_transp, so no event may reach it before the create call below
        // has returned and its result is stored.
        const EventFn fn = [this](const Event& ev) { OnTranspEvent(ev); };
        if (server) {
            ServerProfile p(name, fn);
            p.m_serverToClientSize = CRingSize;
            p.m_clientToServerSize = CRingSize;
            p.m_sendQueueFactor = CSendQueueFactor;
            m_transp = CreateServer(p);
        } else {
            // No ring sizes here: the server lays out the segment and its sizes hold for both
            // sides.
            ClientProfile p(name, fn);
            p.m_sendQueueFactor = CSendQueueFactor;
            m_transp = CreateClient(p);
        }
        PostSelf([this] { RunDelayed([this] { OnStatTimer(); }, CStatPeriodMs, true); });
        PostSelf([this] { RunDelayed([this] { CheckKey(); }, CKeyPeriodMs, true); });
    }

private:
    template<class F>
    void PostSelf(F f)
    {
        PutMsgToThread(iCore::MakeFunctorMsg(this, std::move(f)), false);
    }

    void Stop() { getMsgThread().Stop(); }

    void OnTranspEvent(const Event& ev)
    {
        // The cases are positions in the event variant: 1 state changed, 2 send buffer empty, 3
        // data. Reordering the variant's alternatives would misroute events without a compile
        // error.
        switch (ev.which()) {
        case 1: {
            // The state is read from the transport when the event is handled, so the line shows
            // the current state even if it has moved on since the event was raised.
            const StateInfo st = m_transp->GetState();
            std::string line = "state: " + StateName(st.m_state);
            if (!st.m_reason.empty()) line += "; " + Utils::UnicodeToLocaleString(st.m_reason);
            PrintLine(line);
            if (st.m_state == Connected) ScheduleSend();
            else Stop();
            break;
        }
        case 2: ScheduleSend(); break;
        case 3:
            try {
                // A chunk need not be a whole packet: a payload of 5000 bytes cannot fit into the
                // 4096-byte ring at once. The protocol joins the pieces and passes packets to
                // OnTestPacket.
                m_proto.PutData(boost::get<Event::Data>(ev).m_data);
            } catch (const HvProtocol::BrokenStream& e) {
                // The stream cannot be cut into packets any more: end this run, which
                // ends the peer's through the status word.
                m_log.Put(KtLogV2::StdTags::Error, L"Broken stream: " + e.Message(), true);
                Stop();
            }
            break;
        default: break;
        }
    }

    // Each SendBuffEmpty would schedule a burst of its own, and several arrive per burst,
    // so bursts would multiply until the queue limit ends the run: one pending at most.
    void ScheduleSend()
    {
        if (m_burstPending) return;
        m_burstPending = true;
        const int delay = int(m_random.Next(91)) + 30;
        PostSelf([this, delay] {
            if (delay > 0) RunDelayed([this] { SendBurst(); }, delay, false);
            else SendBurst();
        });
    }

    void SendBurst()
    {
        // Cleared before the packets go out, so that the SendBuffEmpty they cause can schedule the
        // next burst. Left set, it would end all sending after the first burst.
        m_burstPending = false;
        const unsigned n = m_random.Next(6);
        // The bound is inclusive, so a draw of 0 still sends one packet; without it no
        // SendBuffEmpty would follow and the sending would die out.
        for (unsigned i = 0; i <= n; ++i) PostSelf([this] { SendTestPacket(); });
    }

    void SendTestPacket()
    {
        // A packet queued before the link ended would turn the state into Error and hide
        // the reason of the end; the StateChanged on its way stops the run.
        if (m_transp->GetState().m_state != Connected) return;
        const unsigned length = m_random.Next(5326) + 819;
        const unsigned fill = m_random.Next(256);
        TestPacket p;
        // Numbered only after the state check, so a skipped packet uses up no number and leaves no
        // gap for the peer to report.
        p.m_packetNum = m_sendNum++;
        p.m_payload = Utils::ByteArray(length, static_cast<unsigned char>(fill));
        m_proto.Send(1, 1, p);
        m_sendStat.Add(int(length));
    }

    void SendData(const Utils::ByteArray& bytes) { m_transp->Send(bytes); }

    bool OnTestPacket(const HvProtocol::Packet& packet)
    {
        auto p = packet.As<TestPacket>();
        if (!p) return true;
        if (p->m_packetNum != m_expectedNum) {
            PrintLine(fmt::format("Recv wrong num {}, excpected {}", p->m_packetNum, m_expectedNum));
            Stop();
        }
        // Advances by one even after a mismatch, without catching up: if 5 arrives when 3 is
        // expected, the next expected number is 4, and a following 6 is reported too.
        ++m_expectedNum;
        m_recvStat.Add(int(p->m_payload.Size()));
        return true;
    }

    void OnStatTimer() { PrintLine("recv " + StatText(m_recvStat) + "; send " + StatText(m_sendStat)); }

    void CheckKey()
    {
        if (Platform::ReadKey() > 0) Stop();
    }

    KtLogV2::Log m_log;
    bool m_server;
    // Members are built in this order: m_log before m_proto, which is given it, and m_transp
    // before m_proto, so that the protocol, whose callback sends through the transport, is
    // destroyed first.
    std::unique_ptr<ITransp> m_transp;
    HvProtocol::HvProto<1, RequestList, RespList> m_proto;
    Utils::Random m_random;
    std::int32_t m_expectedNum = 0;
    std::int32_t m_sendNum = 0;
    bool m_burstPending = false;
    Utils::IntStatistic m_recvStat;
    Utils::IntStatistic m_sendStat;
};

Utils::AppEntryRegistrar g_entry("SharedMemTranspTest", &RunSharedMemTranspTest, true);

} // namespace

int RunSharedMemTranspTest(const Utils::ArgStringList& args)
{
    if (args.size() != 2) {
        PrintLine("usage: boolIsServer memName");
        return 0;
    }
    // Converted before the thread exists, so a bad role throws straight to the caller.
    const bool server = LexicalCastImpl<bool>(args.at(0));
    const std::wstring name = Utils::LocaleStringToUnicode(args.at(1));

    iCore::ThreadRunnerFuncProfile profile;
    profile.m_selfStop = 1;  // the thread ends by itself (Test::Stop)
    profile.m_threadName = "Test";
    profile.m_priority = Platform::Thread::LowPriority;
    profile.m_creationTimeoutMs = 0;
    profile.m_joinTimeoutMs = 0;
    profile.m_anyThreadWaits = false;
    {
        // The pointer is not kept because the object belongs to its thread. The inner block
        // destroys the runner before the function returns 0.
        iCore::ThreadRunnerFunc runner(profile, [server, name](iCore::MsgThread&) { new Test(server, name); });
    }
    return 0;
}

void LinkSharedMemTranspTest() {}

} // namespace QtSharedMemTransp
