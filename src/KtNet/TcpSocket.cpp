/*
 * Keeps a socket's connection state on the owner's thread while an engine does the I/O on the
 * network thread. Calls pass a state check and go down through GetImpl. Events come back through
 * the engine's notifications, which post closures that run the matching handler, and the handler
 * updates the state and calls the user. A generation number ties each posted event to its
 * connection, so replacing the engine also makes events still queued harmless.
 */
#include "KtNet/TcpSocket.h"

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "KtNet/TcpSocketImpl.h"
#include "Utils/Core/StringUtils.h"

namespace KtNet {

// The event channel to the owner's thread. m_generation is written on the owner's thread
// and read by the network thread when it posts.
class TcpSocketBase::MsgQueue : public iCore::MsgObject
{
public:
    explicit MsgQueue(iCore::MsgThread& thread) : iCore::MsgObject(thread) {}

    // Network thread: the closure runs on the owner's thread unless the generation has
    // moved on by then.
    void Post(boost::function<void()> closure)
    {
        // Captured by value at posting: an event posted at generation 0 finds 1 after a Disconnect
        // and is dropped.
        const int generation = m_generation.load();
        PutMsgToThread(iCore::MakeFunctorMsg(this, [this, closure, generation] {
                           if (m_generation.load() == generation) closure();
                       }),
                       false);
    }

    void NextGeneration() { m_generation.fetch_add(1); }
    int Generation() const { return m_generation.load(); }

private:
    std::atomic<int> m_generation{0};
};

std::string TcpSocketBase::ResolveState(ConnectionState state)
{
    switch (state) {
    case stDisc: return "stDisc";
    case stGoesConn: return "stGoesConn";
    case stConn: return "stConn";
    }
    ESS_THROW_NO_RETURN;
}

// The derived constructor makes the engine, since virtual calls do not reach the derived class
// from here. An accepted socket starts in stConn because its engine never reports OnConnected.
TcpSocketBase::TcpSocketBase(iCore::MsgThread& thread, bool connected)
    : m_state(connected ? stConn : stDisc), m_queue(std::make_unique<MsgQueue>(thread))
{
}

// Defined here because destroying the unique_ptr needs the complete MsgQueue.
TcpSocketBase::~TcpSocketBase() = default;

ITcpSocketToUser& TcpSocketBase::User()
{
    ESS_ASSERT(m_pObserver != 0);
    return *m_pObserver;
}

void TcpSocketBase::AssertState(ConnectionState expected) const
{
    if (m_state == expected) return;
    ESS_HALT(Utils::Utf8ToUnicode("Wrong state. Expected " + ResolveState(expected) + " Current " +
                                  ResolveState(m_state)));
}

void TcpSocketBase::ConnectToHost(const HostAddr& addr)
{
    // An engine serves one attempt, so a connect still under way is dropped for a fresh one; an
    // established connection halts below instead.
    if (m_state == stGoesConn) Disconnect();
    AssertState(stDisc);
    m_state = stGoesConn;
    GetImpl().ConnectToHost(addr);
}

void TcpSocketBase::SendData(const Utils::ByteArray& data)
{
    // The engine may have failed already while its error event is still on the way; it then
    // ignores the data.
    AssertState(stConn);
    GetImpl().SendData(data);
}

HostAddr TcpSocketBase::LocalHostInf() const
{
    AssertState(stConn);
    return GetImpl().LocalHostInf();
}

HostAddr TcpSocketBase::PeerHostInf() const
{
    AssertState(stConn);
    return GetImpl().PeerHostInf();
}

void TcpSocketBase::Disconnect()
{
    if (m_state == stDisc) return;
    m_state = stDisc;
    // The old engine is gone before the generation moves on, so it cannot post any more.
    RecreateImpl();
    m_queue->NextGeneration();
}

void TcpSocketBase::OnConnected(const SocketIdBase* id)
{
    m_queue->Post([this, id] { HandleConnected(id); });
}

void TcpSocketBase::OnAllDataSent(const SocketIdBase* id)
{
    // Also reached on the owner's thread, from within SendData, when the kernel took the whole
    // buffer at once.
    m_queue->Post([this, id] { HandleAllDataSent(id); });
}

void TcpSocketBase::OnDataReceived(boost::shared_ptr<SocketData> data)
{
    m_queue->Post([this, data] { HandleDataReceived(data); });
}

void TcpSocketBase::OnSocketError(boost::shared_ptr<SocketError> error)
{
    m_queue->Post([this, error] { HandleSocketError(error); });
}

void TcpSocketBase::HandleConnected(const SocketIdBase* id)
{
    AssertState(stGoesConn);
    // Set before the user is told, so that it can send from inside OnConnected.
    m_state = stConn;
    User().OnConnected(id);
}

void TcpSocketBase::HandleAllDataSent(const SocketIdBase* id)
{
    if (m_state != stConn) return;
    User().OnAllDataSent(id);
}

void TcpSocketBase::HandleDataReceived(const boost::shared_ptr<SocketData>& data)
{
    AssertState(stConn);
    // Taken before the callback, which may disconnect or even reconnect. Counting the old chunk
    // against a new engine with 0 bytes in flight would fail the assertion in its DataTaken.
    const int generation = m_queue->Generation();
    User().OnDataReceived(data);
    // A user that disconnected meanwhile has a fresh engine that read nothing yet.
    if (m_queue->Generation() == generation) DataTaken(data->m_data.Size());
}

void TcpSocketBase::HandleSocketError(const boost::shared_ptr<SocketError>& error)
{
    if (m_state == stDisc) ESS_HALT(Utils::Utf8ToUnicode("Wrong state. Current " + ResolveState(m_state)));
    // Comes before the callback, so the user can call ConnectToHost from inside OnSocketError.
    Disconnect();
    User().OnSocketError(error);
}

TcpSocket::TcpSocket(iCore::MsgThread& thread) : TcpSocketBase(thread, false)
{
    // Done in the body because CreateImpl reads flags declared after m_impl, which have their
    // defaults only by now.
    m_impl.Reset([this] { return CreateImpl(); });
}

TcpSocket::TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user)
    : TcpSocket(thread)
{
    SetUser(user);
}

TcpSocket::TcpSocket(iCore::MsgThread& thread, std::shared_ptr<boost::asio::ip::tcp::socket> accepted)
    : TcpSocketBase(thread, true)
{
    m_impl.Reset([this, accepted] { return new TcpSocketImpl(*this, static_cast<const SocketIdBase*>(this), accepted); });
}

// Members go in reverse order: the user reference, then the engine (on the network
// thread, so nothing more is posted), then the base's queue with its pending events.
TcpSocket::~TcpSocket() = default;

void TcpSocket::SetUser(const Utils::SafeRef<ITcpSocketToUser>& user)
{
    m_user = Utils::SafeRef<ITcpSocketToUser>();
    m_user = user;
    // The base keeps a plain pointer into what m_user refers to, so the two must change together.
    SetObserver(&*m_user);
}

TcpSocketImpl* TcpSocket::CreateImpl()
{
    auto* impl = new TcpSocketImpl(*this, static_cast<const SocketIdBase*>(this));
    impl->SetNoDelay(m_noDelay);
    impl->PauseReading(m_readPaused);
    return impl;
}

void TcpSocket::PauseReading(bool paused)
{
    // Kept here too, because CreateImpl must give the setting to the next engine.
    m_readPaused = paused;
    m_impl->PauseReading(paused);
}

// The count belongs to the engine, so it starts again from 0 after a disconnect or an error.
std::uint64_t TcpSocket::PendingSendBytes() const { return m_impl->PendingSendBytes(); }

void TcpSocket::SetNoDelay(bool on)
{
    m_noDelay = on;
    m_impl->SetNoDelay(on);
}

void TcpSocket::RecreateImpl()
{
    m_impl.Reset([this] { return CreateImpl(); });
}

const ITcpSocket& TcpSocket::GetImpl() const { return *m_impl; }

// Reading resumes when this crosses the in-flight bound: with 300 KiB waiting and a bound of 256
// KiB, taking 100 KiB leaves 200 and posts ResumeRead.
void TcpSocket::DataTaken(std::size_t bytes) { m_impl->DataTaken(bytes); }

ITcpSocket& TcpSocket::GetImpl() { return *m_impl; }

} // namespace KtNet
