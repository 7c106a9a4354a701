/*
 * Plays the host around the loaded plug-in and carries its channel to a peer socket. The plug-in's
 * writes enter SendData, which queues them under m_mutex, and the writer thread puts them on the
 * socket. The host thread receives what the peer wrote and passes it to the arrival procedure that
 * WdSet stored during an open, so an open has to come before arrivals can be delivered. A refused
 * send is followed by a poll from the writer thread once there is room, while a separate poll
 * thread can poll at short intervals.
 */
#include "SimClient.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <random>
#include <stdexcept>

using namespace CitrixSdk;

namespace WendrelTest {

// BindTable and LogWrite get no context argument and find their client here, so one client at a
// time can record tables and log lines.
SimClient* SimClient::s_current = nullptr;

namespace {
void* g_logTable[4] = {nullptr, nullptr, reinterpret_cast<void*>(&SimClient::LogWrite), nullptr};
void* g_otherTable[4] = {};
} // namespace

SimClient::SimClient(const std::string& soPath, const SimConfig& cfg) : m_cfg(cfg)
{
    // Set before Load runs, so that a table bound during Load is already recorded.
    s_current = this;
    m_handle = ::dlopen(soPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto load = reinterpret_cast<int (*)(DLLLINK*)>(::dlsym(m_handle, "Load"));
    if (!load) throw std::runtime_error("no Load");
    m_libMgr.pBindTable = &SimClient::BindTable;
    m_link.pLibMgr = &m_libMgr;
    // The wrappers below index procedures 2 to 7, hence the check for exactly eight.
    if (load(&m_link) != 0 || m_link.ProcCount != 8) throw std::runtime_error("Load failed");
    m_wdProcs[WDxQUERYINFORMATION] = reinterpret_cast<void*>(&SimClient::WdQuery);
    m_wdProcs[WDxSETINFORMATION] = reinterpret_cast<void*>(&SimClient::WdSet);
    m_wdLink.ProcCount = 8;
    m_wdLink.pProcedures = m_wdProcs;
    m_wdLink.pData = this;
    // Waits until the poll thread has stored its id, because SendData compares against it. Without
    // a poll thread the id stays empty and matches no caller, so sends outside high throughput are
    // refused.
    if (m_cfg.pollThread) {
        m_poller = std::thread([this] { PollLoop(); });
        while (m_pollId.load() == std::thread::id()) std::this_thread::yield();
    }
}

SimClient::~SimClient()
{
    // The host and writer threads end first, then the poll thread; all three call into the plug-in
    // through this object, and destroying a joinable std::thread would terminate the process.
    StopChannel();
    m_pollStop = true;
    if (m_poller.joinable()) m_poller.join();
    s_current = nullptr;
    // The library stays loaded: a host keeps a module for the process's life.
}

int SimClient::Proc(int index, void* a, void* b, uint16_t* c)
{
    return reinterpret_cast<PDLLPROCEDURE>(m_link.pProcedures[index])(a, b, c);
}

int SimClient::Open()
{
    std::memset(&m_vd, 0xEE, sizeof m_vd);  // the glue clears it
    m_open = VDOPEN{};
    m_open.pWdLink = &m_wdLink;
    uint16_t size = 0;
    return Proc(2, &m_vd, &m_open, &size);
}

int SimClient::Close()
{
    DLLCLOSE c{};
    uint16_t size = 0;
    return Proc(3, &m_vd, &c, &size);
}

int SimClient::Info(DLLINFO& info, uint16_t& size) { return Proc(4, &m_vd, &info, &size); }

int SimClient::Poll()
{
    DLLPOLL p{};
    uint16_t size = 0;
    return Proc(5, &m_vd, &p, &size);
}

int SimClient::Query(int cls, void* out, int len, int* returned)
{
    VDQUERYINFORMATION q{cls, out, len, 0};
    uint16_t size = 0;
    const int rc = Proc(6, &m_vd, &q, &size);
    if (returned) *returned = q.VdReturnLength;
    return rc;
}

int SimClient::Set(int cls)
{
    VDSETINFORMATION s{cls, nullptr, 0};
    uint16_t size = 0;
    return Proc(7, &m_vd, &s, &size);
}

int SimClient::WdQuery(void* pWdData, void* pArg1, void*)
{
    auto* self = static_cast<SimClient*>(pWdData);
    auto* q = static_cast<WDQUERYINFORMATION*>(pArg1);
    switch (q->WdInformationClass) {
    case WdOpenVirtualChannel: {
        auto* o = static_cast<OPENVIRTUALCHANNEL*>(q->pWdInformation);
        if (std::strcmp(o->pVCName, "KtSpVCh") != 0) return 1;
        // Runs before the channel number and result are given, so a test can hold the open at this
        // point.
        if (self->m_cfg.onChannelOpen) self->m_cfg.onChannelOpen();
        o->Channel = self->m_cfg.channel;
        return self->m_cfg.rcOpen;
    }
    case WdVirtualWriteHookEx: {
        auto* h = static_cast<VDWRITEHOOKEX*>(q->pWdInformation);
        if (self->m_cfg.rcHookEx) return self->m_cfg.rcHookEx;
        h->usVersion = self->m_cfg.highThroughput ? 1 : 0;
        h->pSendDataProc = &SimClient::SendData;
        return 0;
    }
    default: return 1;
    }
}

int SimClient::WdSet(void* pWdData, void* pArg1, void*)
{
    auto* self = static_cast<SimClient*>(pWdData);
    auto* s = static_cast<WDSETINFORMATION*>(pArg1);
    switch (s->WdInformationClass) {
    case WdVirtualWriteHook: {
        if (self->m_cfg.rcHook) return self->m_cfg.rcHook;
        auto* h = static_cast<VDWRITEHOOK*>(s->pWdInformation);
        // Kept for Arrive, which hands m_arrivalVd back with each delivery. A hook refused through
        // rcHook leaves the earlier pair in place.
        self->m_arrival = h->pProc;
        self->m_arrivalVd = h->pVdData;
        h->pWdData = self;
        h->MaximumWriteSize = self->m_cfg.maxWrite;
        return 0;
    }
    case WdHpcProperties:
        ++self->m_hpcCalls;
        return self->m_cfg.rcHpc;
    default: return 1;
    }
}

// Answers in a fixed order: bad arguments, wrong thread, scripted code, no room, queued. The data
// is copied into the queue, so the caller's buffer is not needed after the return.
int SimClient::SendData(void* pWdData, uint16_t, const uint8_t* pData, uint32_t length, uintptr_t cookie, uint32_t)
{
    auto* self = static_cast<SimClient*>(pWdData);
    // Called before the lock is taken, so a test that blocks a sender here does not stop the
    // writer thread.
    if (self->m_cfg.onSend) self->m_cfg.onSend();
    ++self->m_sends;
    if (cookie != ChannelCookie || length > self->m_cfg.maxWrite) return 1;
    if (!self->m_cfg.highThroughput && std::this_thread::get_id() != self->m_pollId.load())
        return CLIENT_ERROR_OUTBUF_FULL_HT;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // A scripted answer replaces the queuing: even a scripted 0 reports success while the
        // bytes go nowhere.
        if (!self->m_script.empty()) {
            const int rc = self->m_script.front();
            self->m_script.pop_front();
            return rc;
        }
        // With the default limit of 262144 and 260000 bytes queued, 2144 more still fit and 2145
        // are refused. The refusal also asks WriterLoop for a poll.
        if (self->m_outBytes + length > self->m_cfg.outLimit) {
            ++self->m_tryLaters;
            self->m_pollWhenRoom = true;
            return self->m_cfg.highThroughput ? CLIENT_ERROR_OUTBUF_FULL_HT : CLIENT_ERROR_NO_OUTBUF;
        }
        self->m_out.emplace_back(pData, pData + length);
        self->m_outBytes += length;
    }
    // After the unlock: a writer woken under the lock would only wait for it again.
    self->m_outCv.notify_one();
    return 0;
}

int SimClient::BindTable(const char* name, void*** pTable)
{
    if (s_current) {
        std::lock_guard<std::mutex> lock(s_current->m_mutex);
        s_current->m_tables.emplace_back(name);
    }
    *pTable = std::strcmp(name, "CTXLOG") == 0 ? g_logTable : g_otherTable;
    return 0;
}

void SimClient::LogWrite(uint32_t cls, uint32_t value, const char* text)
{
    if (!s_current) return;
    std::lock_guard<std::mutex> lock(s_current->m_mutex);
    s_current->m_log.push_back(std::to_string(cls) + "/" + std::to_string(value) + " " + text);
}

std::vector<std::string> SimClient::ClientLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

std::vector<std::string> SimClient::BoundTables()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tables;
}

// Replaces whatever was left of an earlier script.
void SimClient::ScriptSends(const std::vector<int>& codes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.assign(codes.begin(), codes.end());
}

void SimClient::Arrive(const uint8_t* p, uint16_t n)
{
    // Before a successful write hook there is no procedure, and the bytes are dropped.
    if (m_arrival) m_arrival(m_arrivalVd, m_cfg.channel, p, n);
}

// As a host does: the arrival procedure answers nothing, so each arrival is delivered
// once.
void SimClient::Deliver(const uint8_t* p, uint16_t n) { Arrive(p, n); }

void SimClient::StartChannel(int fd)
{
    m_fd = fd;
    m_stop = false;
    m_host = std::thread([this] { HostLoop(); });
    m_writer = std::thread([this] { WriterLoop(); });
}

// The host thread notices the stop within its 10 ms poll timeout; the writer first empties the
// queue. m_fd is reset only after both joins, since both threads use it, and the socket itself is
// left open for the caller to close.
void SimClient::StopChannel()
{
    if (m_fd < 0) return;
    m_stop = true;
    m_outCv.notify_all();
    if (m_host.joinable()) m_host.join();
    if (m_writer.joinable()) m_writer.join();
    m_fd = -1;
    m_stop = false;
}

// The host's thread: what the peer wrote arrives here, merged and cut at random into
// chunks of at most 65535 bytes.
void SimClient::HostLoop()
{
    std::mt19937 rnd(m_cfg.seed);
    std::vector<uint8_t> buf(65536);
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        std::vector<uint8_t> got;
        if (!m_cfg.recut) {
            const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            // An arrival's length is 16 bits wide, so a full buffer of 65536 bytes is delivered as
            // 65535 and 1.
            for (ssize_t off = 0; off < n; off += 65535)
                Deliver(buf.data() + off, uint16_t(std::min<ssize_t>(65535, n - off)));
            continue;
        }
        // Merges one to three receives. Only the first may block, after poll reported data; the
        // later ones stop at an empty socket.
        for (unsigned k = 0, more = rnd() % 3; k <= more; ++k) {
            const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), k ? MSG_DONTWAIT : 0);
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        if (got.empty()) break;  // the peer closed
        for (size_t off = 0; off < got.size();) {
            // For 100 merged bytes a chunk is 1 to 100 long, capped by what remains, so each byte
            // is delivered once and in order.
            const size_t n = std::min<size_t>({got.size() - off, size_t(65535), size_t(1 + rnd() % got.size())});
            Deliver(got.data() + off, uint16_t(n));
            off += n;
        }
    }
}

// Writes the queued sends to the peer, one datagram each.
void SimClient::WriterLoop()
{
    for (;;) {
        std::vector<uint8_t> next;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The timeout covers a stop set between the check and the wait, as StopChannel
            // notifies without holding the lock.
            m_outCv.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_stop || !m_out.empty(); });
            if (m_out.empty()) {
                if (m_stop) return;
                continue;
            }
            next = std::move(m_out.front());
            m_out.pop_front();
        }
        if (::send(m_fd, next.data(), next.size(), MSG_NOSIGNAL) < 0 && !m_stop) { /* peer gone */ }
        bool signal = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Subtracted only after the send, so a datagram still on its way out counts toward
            // outLimit. The poll waits for room for a full write: with the defaults, at most
            // 257144 bytes may remain queued.
            m_outBytes -= next.size();
            // A client polls its driver once its output has room again after a refusal.
            signal = m_pollWhenRoom && m_outBytes + m_cfg.maxWrite <= m_cfg.outLimit;
            if (signal) m_pollWhenRoom = false;
        }
        // Called without the lock: the plug-in may send from within its poll procedure, and
        // SendData takes the same non-recursive mutex.
        if (signal) Poll();
    }
}

void SimClient::PollLoop()
{
    m_pollId = std::this_thread::get_id();
    while (!m_pollStop) {
        if (m_polling) Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace WendrelTest
