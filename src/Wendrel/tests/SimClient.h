#pragma once
// A simulated thin client: loads the real libWendrel.so with dlopen, calls Load and the
// procedures as a host does, plays the winstation driver (classes 33, 10, 86, 92) and
// carries the channel to a peer over an AF_UNIX SOCK_SEQPACKET socket.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CitrixSdk/CitrixSdk.h"

namespace WendrelTest {

struct SimConfig
{
    uint16_t channel = 3;
    uint16_t maxWrite = 5000;
    bool highThroughput = true;
    // Result of each set-up step: open channel (33), write hook (10), hook ex (86),
    // properties (92).
    int rcOpen = 0, rcHook = 0, rcHookEx = 0, rcHpc = 0;
    size_t outLimit = 256 * 1024;  // bytes queued toward the peer before "try later"
    unsigned seed = 1;
    bool pollThread = true;
    // Arrivals as the peer wrote them (false) or merged and cut at random (true).
    bool recut = false;
    // Called in the open's channel set-up (class 33), and at the start of every send: a
    // test holds an open there, or a sender as a channel that takes nothing would.
    std::function<void()> onChannelOpen, onSend;
};

class SimClient
{
public:
    // Loads the library (RTLD_NOW | RTLD_LOCAL) and calls Load.
    SimClient(const std::string& soPath, const SimConfig& cfg);
    ~SimClient();

    int Open();   // the open procedure with a fresh VD and VDOPEN
    int Close();
    int Info(CitrixSdk::DLLINFO& info, uint16_t& size);
    int Poll();
    int Query(int cls, void* out, int len, int* returned = nullptr);
    int Set(int cls);
    int Proc(int index, void* a, void* b, uint16_t* c);

    // Carries the channel to the peer socket; arrivals come on the host thread.
    void StartChannel(int fd);
    void StopChannel();
    // Scripted answers of the next sends (instead of queuing toward the peer).
    void ScriptSends(const std::vector<int>& codes);
    // The poll thread calls the poll procedure every few ms while on.
    void Polling(bool on) { m_polling = on; }
    // The result of the open-channel step of the opens to come.
    void SetOpenResult(int rc) { m_cfg.rcOpen = rc; }

    std::vector<std::string> ClientLog();
    std::vector<std::string> BoundTables();
    int HpcCalls() const { return m_hpcCalls; }
    uint32_t OpenMask() const { return m_open.ChannelMask; }
    CitrixSdk::VD& Vd() { return m_vd; }
    void* Handle() const { return m_handle; }
    unsigned Sends() const { return m_sends; }
    unsigned TryLaters() const { return m_tryLaters; }

    // Delivers bytes as one arrival on the calling thread (tests of the arrival path).
    void Arrive(const uint8_t* p, uint16_t n);
    // The arrival procedure and its VD as the plug-in installed them (after an open):
    // for a test thread that delivers on its own while the main thread opens and closes.
    CitrixSdk::PVDWRITEPROCEDURE ArrivalProc() const { return m_arrival; }
    CitrixSdk::VD* ArrivalVd() const { return m_arrivalVd; }

    static SimClient* s_current;

    // Winstation-driver procedures and the client's tables.
    static int WdQuery(void* pWdData, void* pArg1, void* pArg2);
    static int WdSet(void* pWdData, void* pArg1, void* pArg2);
    static int SendData(void* pWdData, uint16_t channel, const uint8_t* pData, uint32_t length, uintptr_t cookie,
                        uint32_t flags);
    static int BindTable(const char* name, void*** pTable);
    static void LogWrite(uint32_t cls, uint32_t value, const char* text);

private:
    void HostLoop();
    void Deliver(const uint8_t* p, uint16_t n);
    void WriterLoop();
    void PollLoop();

    SimConfig m_cfg;
    void* m_handle = nullptr;
    CitrixSdk::DLLLINK m_link{};    // the module's procedures after Load
    CitrixSdk::DLLLINK m_wdLink{};  // the winstation driver
    void* m_wdProcs[8] = {};
    CitrixSdk::LIBMGRTABLE m_libMgr{};
    CitrixSdk::VD m_vd{};
    CitrixSdk::VDOPEN m_open{};
    CitrixSdk::PVDWRITEPROCEDURE m_arrival = nullptr;
    CitrixSdk::VD* m_arrivalVd = nullptr;
    int m_hpcCalls = 0;

    std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::vector<std::string> m_tables;
    std::deque<int> m_script;
    std::deque<std::vector<uint8_t>> m_out;
    size_t m_outBytes = 0;
    bool m_pollWhenRoom = false;  // a send was refused: poll once the output has room
    std::condition_variable m_outCv;
    std::atomic<unsigned> m_sends{0}, m_tryLaters{0};

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_pollStop{false};
    std::atomic<bool> m_polling{false};
    std::thread m_host, m_writer, m_poller;
    std::atomic<std::thread::id> m_pollId{};
};

} // namespace WendrelTest
