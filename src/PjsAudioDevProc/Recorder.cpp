/*
 * Records a stream's speaker and microphone signals to WAV files without file work on the device
 * threads. RecorderHost copies frames into a fixed ring, and a task on the background thread
 * drains it into the current Recorder, which holds one file per signal. A request for a new part
 * travels through the same ring, so it falls between the right frames. The ring and its counters
 * are guarded by one mutex, while the files are touched on the background thread alone.
 */
#include "PjsAudioDevProc/Recorder.h"

#include <cstdio>

#include <boost/filesystem/operations.hpp>
#include <QDateTime>
#include <QString>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/MsWaveWriter.h"
#include "iCore/MsgThreadFn.h"

namespace PjsAudioDev {

namespace {

// Indexed by the result of RecOpToStream, so the order of both must agree.
const char* const g_opNames[] = {"SpkInp", "SpkOut", "MicInp", "MicOut"};

} // namespace

std::string RecModeToFilePrefix(RecMode mode)
{
    switch (mode) {
    case RecMode::NoCalls: return "px";
    case RecMode::CallNoAec: return "c2";
    case RecMode::CallAec: return "cx";
    }
    ESS_THROW_NO_RETURN;
}

KtDsp::RawFrame<short> RecFrame::AsRawFrame() const
{
    ESS_ASSERT(m_buff != 0);
    return {m_buff->data(), unsigned(m_buff->size())};
}

class Recorder::Stream
{
public:
    Stream(const boost::filesystem::path& file, unsigned rate)
        : m_writer(QString::fromStdWString(file.wstring()), Utils::MsWaveBase::Pcm16, 1, int(rate))
    {
    }
    void Append(const short* p, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) m_writer.Add(p[i]);
    }

private:
    Utils::MsWaveWriter m_writer;
};

int Recorder::RecOpToStream(RecOp op)
{
    switch (op) {
    case RecOp::SpkInp: return 0;
    case RecOp::SpkOut: return 1;
    case RecOp::MicInp: return 2;
    case RecOp::MicOut: return 3;
    }
    ESS_THROW_NO_RETURN;
}

// MicInp in mode CallAec for stream 3, part 0 gives "i03_MicInp_cx_pt0_" followed by the stamp and
// ".wav".
std::string Recorder::FileName(RecOp op, RecMode mode, int streamNumber, int part,
                               const std::string& stamp)
{
    char num[16];
    std::snprintf(num, sizeof num, "%02d", streamNumber);
    return "i" + std::string(num) + "_" + g_opNames[RecOpToStream(op)] + "_" +
           RecModeToFilePrefix(mode) + "_pt" + std::to_string(part) + "_" + stamp + ".wav";
}

Recorder::Recorder(iCore::MsgThread&, const boost::filesystem::path& recFolder, RecMode mode,
                   int streamNumber, const std::string& stamp, int part, unsigned sampleRate)
{
    boost::filesystem::create_directories(recFolder);
    const RecOp ops[] = {RecOp::SpkInp, RecOp::SpkOut, RecOp::MicInp, RecOp::MicOut};
    for (RecOp op : ops) {
        // Outside calls only the first file is made. The break relies on SpkInp standing first in
        // the array.
        if (mode == RecMode::NoCalls && op != RecOp::SpkInp) break;
        m_streams[RecOpToStream(op)] = std::make_unique<Stream>(
            recFolder / FileName(op, mode, streamNumber, part, stamp), sampleRate);
    }
}

// Defined here because Stream is complete only in this source, and its owning pointers need the
// full type to delete it.
Recorder::~Recorder() = default;

bool Recorder::HasStream(int slot) const
{
    return slot >= 0 && slot < c_slots && m_streams[slot] != nullptr;
}

void Recorder::PutFrame(int slot, const KtDsp::RawFrame<short>& frame)
{
    ESS_ASSERT(HasStream(slot));
    m_streams[slot]->Append(frame.m_pFrame, frame.m_count);
}

// ---------------------------------------------------------------- host

struct RecorderHost::Shared
{
    // Negative, like c_none, so that it cannot be mistaken for a file slot (0 to 3).
    static constexpr int c_newPart = -1;
    struct Item
    {
        int slot = c_newPart;
        std::vector<std::int16_t> samples;  // keeps its capacity from use to use
    };

    Shared(iCore::MsgThread& t, const KtLogV2::Log& l, const std::wstring& f, RecMode m, int n,
           const std::string& st, unsigned rate)
        : thread(t), log(l), folder(f), mode(m), streamNumber(n), stamp(st), sampleRate(rate),
          ring(c_queueFrames)
    {
    }

    // Device threads: false when the queue is full (counted).
    bool Push(int slot, const std::int16_t* p, std::size_t n)
    {
        bool post = false;
        {
            std::lock_guard lock(handMutex);
            if (count == ring.size()) {
                ++dropped;
                return false;
            }
            // The free place lies behind the newest item and wraps round: in a ring of 8 with head
            // 6 and count 3 it is place 1.
            Item& item = ring[(head + count) % ring.size()];
            item.slot = slot;
            item.samples.assign(p, p + n);
            ++count;
            // Whether to post is settled under the lock, so two device threads cannot both start a
            // drain; the posting itself waits until the lock is released.
            post = !drainPosted;
            drainPosted = true;
        }
        // One drain in flight at a time: it takes everything queued until it finds none.
        if (post) {
            // The task holds a strong pointer, which keeps this object alive until it has run. The
            // member is weak because a strong one would make the object own itself for ever.
            std::shared_ptr<Shared> self = weakSelf.lock();
            if (self) iCore::MsgThreadFn(thread, [self] { self->Drain(); });
        }
        return true;
    }

    // Background thread: writes what is queued, in order, with no lock held.
    void Drain()
    {
        Item item;
        for (;;) {
            std::uint64_t droppedNow = 0;
            {
                std::lock_guard lock(handMutex);
                if (count == 0) {
                    // Cleared under the same lock that found the queue empty. A Push coming later
                    // therefore sees false and posts a new drain, and no frame is left stranded.
                    drainPosted = false;
                    droppedNow = dropped;
                    item.slot = c_none;
                } else {
                    // Swapping keeps the lock short and hands the previous sample buffer back to
                    // the ring, so its memory is reused.
                    std::swap(item, ring[head]);
                    head = (head + 1) % ring.size();
                    --count;
                }
            }
            if (item.slot == c_none) {
                // Only the growth since the last report is logged: 12 dropped in total with 5
                // already reported gives 7.
                if (droppedNow != droppedLogged) {
                    log.Add(KtLogV2::StdTags::Warning, "Recording: {} frames dropped, the writer fell behind",
                            droppedNow - droppedLogged);
                    droppedLogged = droppedNow;
                }
                return;
            }
            if (item.slot == c_newPart) OpenPart();
            else if (rec && rec->HasStream(item.slot))
                rec->PutFrame(item.slot, KtDsp::RawFrame<short>(item.samples.data(), unsigned(item.samples.size())));
        }
    }

    // Background thread: closes the current part and opens the next one.
    void OpenPart()
    {
        // The old part is closed before the next is created, and even when recording has already
        // failed.
        rec.reset();
        if (failed.load()) return;
        try {
            rec = std::make_unique<Recorder>(thread, boost::filesystem::path(folder), mode, streamNumber, stamp,
                                             part, sampleRate);
        } catch (const std::exception& e) {
            // Diagnosis only: the call must go on without it.
            failed = true;
            // The failed flag also makes Write and StartNew return early, and with no recorder in
            // place Drain discards the frames still queued.
            log.Add(KtLogV2::StdTags::LogError, "Recording disabled for this stream: {}", e.what());
        }
        ++part;
    }

    static constexpr int c_none = -2;

    iCore::MsgThread& thread;
    const KtLogV2::Log& log;
    const std::wstring folder;
    const RecMode mode;
    const int streamNumber;
    const std::string stamp;
    const unsigned sampleRate;
    std::weak_ptr<Shared> weakSelf;

    std::mutex handMutex;  // held only to copy a frame in or swap one out
    std::vector<Item> ring;          // handMutex
    std::size_t head = 0;            // handMutex
    std::size_t count = 0;           // handMutex
    std::uint64_t dropped = 0;       // handMutex
    bool drainPosted = false;        // handMutex

    std::atomic<bool> failed{false};
    std::uint64_t droppedLogged = 0;  // background thread
    int part = 0;                     // background thread
    std::unique_ptr<Recorder> rec;    // background thread
};

RecorderHost::RecorderHost(iCore::MsgThread& thread, const KtLogV2::Log& log,
                           const std::wstring& folder, RecMode mode, int streamNumber,
                           unsigned sampleRate)
    : m_thread(thread),
      m_stamp(QDateTime::currentDateTime().toString("yy-MM-dd_hh-mm-ss-zzz").toStdString()),
      m_shared(std::make_shared<Shared>(thread, log, folder, mode, streamNumber, m_stamp, sampleRate))
{
    // Must be set before the first Push, which could not post a drain without it.
    m_shared->weakSelf = m_shared;
    std::shared_ptr<Shared> shared = m_shared;
    iCore::MsgThreadFnBlocked(m_thread, [shared] { shared->OpenPart(); });
}

RecorderHost::~RecorderHost()
{
    std::shared_ptr<Shared> shared = m_shared;
    // What is still queued is written before the files close, both on the background thread. A
    // drain posted earlier that runs after this finds an empty queue and simply ends.
    iCore::MsgThreadFnBlocked(m_thread, [shared] {
        shared->Drain();
        shared->rec.reset();
    });
}

bool RecorderHost::Failed() const { return m_shared->failed.load(); }

std::uint64_t RecorderHost::Dropped() const
{
    std::lock_guard lock(m_shared->handMutex);
    return m_shared->dropped;
}

void RecorderHost::StartNew()
{
    if (m_shared->failed.load()) return;
    // Frames queued before this marker end up in the old part, those after it in the new one.
    m_shared->Push(Shared::c_newPart, nullptr, 0);
}

void RecorderHost::Write(RecOp op, const KtDsp::RawFrame<short>& frame)
{
    if (m_shared->failed.load()) return;
    m_shared->Push(Recorder::RecOpToStream(op), frame.m_pFrame, frame.m_count);
}

} // namespace PjsAudioDev
