#include "QtSharedMemTransp/SharedMemTransp.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>

#include <QCryptographicHash>
#include <QFile>
#include <QMetaType>
#include <QSharedMemory>
#include <QString>

#include "ESS/Assert.h"
#include "Platform/Base/WritableDataDir.h"
#include "QtSharedMemTransp/Buff.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TimerTicks.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimerEx.h"

Q_DECLARE_METATYPE(boost::function<void()>)

namespace QtSharedMemTransp {

namespace {

constexpr std::uint32_t CMagic = 0x5600A307;
constexpr std::uint32_t CHeaderBytes = 40;  // the fixed words around the two data areas

// Word offsets of the header.
constexpr unsigned COffsMagic = 0;
constexpr unsigned COffsSizeA = 4;
constexpr unsigned COffsSizeB = 8;
constexpr unsigned COffsServerTick = 12;
constexpr unsigned COffsClientTick = 16;
constexpr unsigned COffsStatus = 20;
constexpr unsigned COffsRingA = 24;

constexpr std::uint32_t CStatusReady = 0;
constexpr std::uint32_t CStatusRunning = 1;
constexpr std::uint32_t CStatusLeft = 2;

const wchar_t* const CCorruptSegment = L"corrupt segment";

// The meta-type of posted Qt calls, registered once per process at start-up.
int FunctionMetaTypeId()
{
    static const int id = qRegisterMetaType<boost::function<void()>>("boost::function<void ()>");
    return id;
}

Utils::DelayInitRegistrar g_metaTypeInit([] { FunctionMetaTypeId(); }, 0);

std::wstring ToW(const QString& s) { return s.toStdWString(); }

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Transp : public ITransp, public iCore::MsgObject
{
public:
    explicit Transp(const ServerProfile& p) : Transp(static_cast<const ClientProfile&>(p), true)
    {
        if (m_noKeyFile) return;
        const std::uint32_t sizeA = p.m_serverToClientSize, sizeB = p.m_clientToServerSize;
        const std::uint64_t size = std::uint64_t(CHeaderBytes) + sizeA + sizeB;
        // QSharedMemory takes an int size.
        if (size > std::uint64_t(INT_MAX)) {
            LeaveUnmapped(CreateFailure(L"segment size " + std::to_wstring(size) +
                                        L" exceeds the largest mappable size " + std::to_wstring(INT_MAX)));
            return;
        }
        // Ring B's offset words follow ring A's data and must stay 4-byte aligned.
        if (sizeA % 4 != 0) {
            LeaveUnmapped(CreateFailure(L"ring size " + std::to_wstring(sizeA) + L" is not a multiple of 4"));
            return;
        }

        if (!m_mem->create(int(size), QSharedMemory::ReadWrite)) {
            // A segment left behind by a crashed process stays until its last user
            // detaches; it has none, so attaching and detaching removes it. A segment
            // that a live process holds survives, and the second create fails.
            // A handle of a native key whose create failed keeps the error of its lock
            // and fails every later call: fresh handles for the clean-up and the retry.
            if (m_mem->error() == QSharedMemory::AlreadyExists) {
                QSharedMemory stale;
                stale.setNativeKey(m_mem->nativeKey());
                if (stale.attach(QSharedMemory::ReadWrite)) stale.detach();
            }
            ResetMem();
            if (!m_mem->create(int(size), QSharedMemory::ReadWrite)) {
                LeaveUnmapped(CreateFailure(ToW(m_mem->errorString())));
                return;
            }
        }
        m_pHeader = static_cast<unsigned char*>(m_mem->data());
        ESS_ASSERT(m_pHeader);
        ESS_ASSERT(std::uint64_t(m_mem->size()) >= size && "m_mem.size() >= size");

        std::memset(m_pHeader, 0, std::size_t(m_mem->size()));
        StoreWord(COffsMagic, CMagic);
        StoreWord(COffsSizeA, sizeA);
        StoreWord(COffsSizeB, sizeB);
        MakeRings(sizeA, sizeB);
        StartTimer();
    }

    explicit Transp(const ClientProfile& p, bool server = false)
        : m_profile(p), m_server(server), m_timer(iCore::CurrentMsgThread())
    {
        const QString name = QString::fromStdWString(p.m_name);
        ESS_ASSERT(!name.isEmpty());
        const std::wstring keyFile = SegmentKeyFile(p.m_name);
        if (keyFile.empty()) {
            m_noKeyFile = true;
            LeaveUnmapped((server ? CreateFailure(L"") : L"unable to attach to memory, name '" + p.m_name + L"': ") +
                          L"no private folder for the key file");
            return;
        }
        m_mem->setNativeKey(QString::fromStdWString(keyFile));
        if (server) return;

        if (!m_mem->attach(QSharedMemory::ReadWrite)) {
            LeaveUnmapped(L"unable to attach to memory, name '" + m_profile.m_name + L"': " +
                          ToW(m_mem->errorString()));
            return;
        }
        m_pHeader = static_cast<unsigned char*>(m_mem->data());
        ESS_ASSERT(m_pHeader);

        // Nothing of a segment we did not accept is written, not even the status word:
        // it may belong to someone else, or to a link that runs.
        const std::wstring refusal = AcceptSegment();
        if (!refusal.empty()) {
            LeaveUnmapped(refusal);
            return;
        }
        EnterConnected();
        StartTimer();
    }

    ~Transp() override { Leave(Disconnected, L"dtor"); }

    StateInfo GetState() const override
    {
        CheckContext();
        return StateInfo{m_state, m_reason};
    }

    void Send(const Utils::ByteArray& data) override
    {
        CheckContext();
        if (m_state != Connected)
            return Leave(Error, L"Sending data in a wrong state '" + Utils::LocaleStringToUnicode(StateName(m_state)) +
                                    L"'");
        const double limit = double(m_send->Size()) * m_profile.m_sendQueueFactor;
        if (double(m_queued + data.Size()) > limit) return Leave(Error, L"send queue limit");

        m_notify = true;
        m_queue.push_back(Entry{data, 0});
        m_queued += data.Size();
        WritePass();
    }

private:
    struct Entry
    {
        Utils::ByteArray m_data;
        std::uint32_t m_written;  // bytes of m_data already in the ring
    };

    struct TickInfo
    {
        std::int64_t m_changedNs;  // monotonic time of the last change of the peer's word
        std::uint32_t m_lastValue;
    };

    std::atomic_ref<std::uint32_t> Word(unsigned offset) const
    {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(m_pHeader + offset));
    }
    std::uint32_t LoadWord(unsigned offset) const { return Word(offset).load(std::memory_order_acquire); }
    void StoreWord(unsigned offset, std::uint32_t v) { Word(offset).store(v, std::memory_order_release); }

    unsigned OwnTickOffset() const { return m_server ? COffsServerTick : COffsClientTick; }
    unsigned PeerTickOffset() const { return m_server ? COffsClientTick : COffsServerTick; }

    // The client's checks of a mapped segment before it writes anything; the reason of a
    // refusal, or empty when the status word now says 1.
    std::wstring AcceptSegment()
    {
        const std::uint64_t mapped = std::uint64_t(m_mem->size());
        if (mapped < CHeaderBytes) return CCorruptSegment;
        if (LoadWord(COffsMagic) != CMagic) return L"wrong magic";
        const std::uint32_t sizeA = LoadWord(COffsSizeA), sizeB = LoadWord(COffsSizeB);
        if (sizeA % 4 != 0 || std::uint64_t(CHeaderBytes) + sizeA + sizeB > mapped) return CCorruptSegment;
        MakeRings(sizeA, sizeB);
        if (!m_send->Check() || !m_recv->Check()) return CCorruptSegment;
        // One client per segment: a second one would share both rings with the first.
        std::uint32_t expected = CStatusReady;
        if (!Word(COffsStatus).compare_exchange_strong(expected, CStatusRunning, std::memory_order_acq_rel))
            return L"segment in use";
        return {};
    }

    // Both sizes were checked against the mapping (client) or written by us (server). The
    // rings keep them: the header's copies are never read again.
    void MakeRings(std::uint32_t sizeA, std::uint32_t sizeB)
    {
        auto ringA = std::make_unique<Detail::Buff>(m_pHeader + COffsRingA, sizeA);
        auto ringB = std::make_unique<Detail::Buff>(m_pHeader + COffsRingA + 8 + sizeA, sizeB);
        m_send = m_server ? std::move(ringA) : std::move(ringB);
        m_recv = m_server ? std::move(ringB) : std::move(ringA);
    }

    // A new handle for the same key in place of m_mem (nothing attached).
    void ResetMem()
    {
        const QString key = m_mem->nativeKey();
        m_mem = std::make_unique<QSharedMemory>();
        m_mem->setNativeKey(key);
    }

    std::wstring CreateFailure(const std::wstring& why) const
    {
        return L"unable to create memory, name '" + m_profile.m_name + L"': " + why;
    }

    void StartTimer() { m_timer.Start([this] { OnTick(); }, m_profile.m_tickPeriodMs, true); }

    void Post(const Event& ev)
    {
        // Bound to this object's life: events still queued when it dies are dropped, and
        // the handler may delete the transport.
        std::weak_ptr<int> alive = m_alive;
        EventFn fn = m_profile.m_eventFn;
        iCore::MsgThreadFn(getMsgThread(), [alive, fn, ev] {
            if (alive.lock()) fn(ev);
        });
    }

    void EnterConnected()
    {
        m_tickInfo = std::make_unique<TickInfo>(TickInfo{NowNs(), LoadWord(PeerTickOffset())});
        if (m_state == Connected) return;
        m_state = Connected;
        m_reason.clear();
        Post(Event::StateChanged());
    }

    // The segment is not ours to write (refused, or corrupt): forget the mapping, so that
    // leaving writes no status word.
    void LeaveUnmapped(const std::wstring& reason)
    {
        m_pHeader = nullptr;
        m_send.reset();
        m_recv.reset();
        Leave(Error, reason);
    }

    void Leave(State kind, const std::wstring& reason)
    {
        m_timer.Stop();
        if (m_pHeader) StoreWord(COffsStatus, CStatusLeft);
        if (kind == m_state) return;
        m_state = kind;
        m_reason = reason;
        Post(Event::StateChanged());
    }

    bool Corrupt()
    {
        LeaveUnmapped(CCorruptSegment);
        return false;
    }

    void OnTick()
    {
        if (m_state != Initial && m_state != Connected) return;
        const std::uint32_t status = LoadWord(COffsStatus);
        if (m_state == Initial) {
            if (status == CStatusRunning) EnterConnected();
            return;
        }
        if (status != CStatusRunning) return Leave(Disconnected, L"Disc by header value");

        if (!m_send->Check() || !m_recv->Check()) {
            Corrupt();
            return;
        }
        // Data that arrived before a timeout is still delivered, after its StateChanged.
        ProcessTicks();
        if (!WritePass()) return;
        Utils::ByteArray bytes;
        if (!m_recv->Read(bytes)) {
            Corrupt();
            return;
        }
        if (!bytes.IsEmpty()) Post(Event::Data{bytes});
    }

    void ProcessTicks()
    {
        ESS_ASSERT(m_tickInfo);
        StoreWord(OwnTickOffset(), Utils::GetTickCount());
        const std::uint32_t peer = LoadWord(PeerTickOffset());
        const std::int64_t now = NowNs();
        if (peer != m_tickInfo->m_lastValue) {
            m_tickInfo->m_lastValue = peer;
            m_tickInfo->m_changedNs = now;
            return;
        }
        const std::int64_t elapsedMs = (now - m_tickInfo->m_changedNs) / 1000000;
        if (elapsedMs > m_profile.m_disconnectTimeoutMs) Leave(Disconnected, L"Disc timeout");
    }

    // Moves queued bytes into the send ring while there is room. False when the segment
    // turned out corrupt (the transport has left then).
    bool WritePass()
    {
        if (!m_send) return false;
        for (;;) {
            std::uint32_t free = 0;
            if (!m_send->BytesForWrite(free)) return Corrupt();
            if (free == 0) return true;
            if (m_queue.empty()) {
                if (m_notify) {
                    m_notify = false;
                    Post(Event::SendBuffEmpty());
                }
                return true;
            }
            Entry& e = m_queue.front();
            const std::uint32_t remaining = e.m_data.Size() - e.m_written;
            const std::uint32_t n = free < remaining ? free : remaining;
            // Read access only: the caller's buffer is not copied.
            const Utils::ByteArray& bytes = e.m_data;
            if (n > 0 && !m_send->Write(bytes.Data() + e.m_written, n)) return Corrupt();
            m_queued -= n;
            if (n < remaining) e.m_written += n;
            else m_queue.pop_front();
        }
    }

    std::unique_ptr<QSharedMemory> m_mem = std::make_unique<QSharedMemory>();
    bool m_noKeyFile = false;  // refused: no private folder for the segment's key file
    State m_state = Initial;
    std::wstring m_reason;
    ClientProfile m_profile;
    bool m_server;
    unsigned char* m_pHeader = nullptr;  // the mapping; null while none is usable
    std::unique_ptr<Detail::Buff> m_send;
    std::unique_ptr<Detail::Buff> m_recv;
    std::deque<Entry> m_queue;
    std::uint64_t m_queued = 0;  // unwritten bytes of m_queue
    bool m_notify = false;       // a Send happened since the last SendBuffEmpty
    std::unique_ptr<TickInfo> m_tickInfo;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    iCore::MsgTimerEx m_timer;
};

} // namespace

std::wstring SegmentKeyFile(const std::wstring& name)
{
    const std::wstring dir = Platform::GetPrivateDir();
    if (dir.empty() || !Platform::IsPrivateDir(QFile::encodeName(QString::fromStdWString(dir)).toStdString(), nullptr))
        return {};
    // Any name becomes a plain file name: its letters and digits, then a hash of all of it.
    std::wstring plain;
    for (wchar_t c : name)
        if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) plain += c;
    const QByteArray hash =
        QCryptographicHash::hash(QString::fromStdWString(name).toUtf8(), QCryptographicHash::Sha1).toHex();
    return dir + L"/shm_" + plain.substr(0, 64) + L"_" + QString::fromLatin1(hash).toStdWString();
}

std::string StateName(std::int32_t state)
{
    switch (state) {
    case Initial: return "Initial";
    case Connected: return "Connected";
    case Disconnected: return "Disconnected";
    case Error: return "Error";
    default: return {};
    }
}

std::unique_ptr<ITransp> CreateClient(const ClientProfile& profile) { return std::make_unique<Transp>(profile); }

std::unique_ptr<ITransp> CreateServer(const ServerProfile& profile) { return std::make_unique<Transp>(profile); }

} // namespace QtSharedMemTransp
