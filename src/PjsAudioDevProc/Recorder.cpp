#include "PjsAudioDevProc/Recorder.h"

#include <cstdio>

#include <boost/filesystem/operations.hpp>
#include <QDateTime>
#include <QString>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/MsWaveWriter.h"
#include "iCore/MsgThreadFn.h"

namespace PjsAudioDev {

namespace {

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
    void Append(const std::vector<std::int16_t>& samples)
    {
        for (auto s : samples) m_writer.Add(s);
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

std::string Recorder::FileName(RecOp op, RecMode mode, int streamNumber, int part,
                               const std::string& stamp)
{
    char num[16];
    std::snprintf(num, sizeof num, "%02d", streamNumber);
    return "i" + std::string(num) + "_" + g_opNames[RecOpToStream(op)] + "_" +
           RecModeToFilePrefix(mode) + "_pt" + std::to_string(part) + "_" + stamp + ".wav";
}

Recorder::Recorder(iCore::MsgThread& thread, const boost::filesystem::path& recFolder,
                   RecMode mode, int streamNumber, const std::string& stamp, int part,
                   unsigned sampleRate)
    : m_thread(thread)
{
    boost::filesystem::create_directories(recFolder);
    const RecOp ops[] = {RecOp::SpkInp, RecOp::SpkOut, RecOp::MicInp, RecOp::MicOut};
    for (RecOp op : ops) {
        if (mode == RecMode::NoCalls && op != RecOp::SpkInp) break;
        m_streams[RecOpToStream(op)] = std::make_shared<Stream>(
            recFolder / FileName(op, mode, streamNumber, part, stamp), sampleRate);
    }
}

Recorder::~Recorder()
{
    m_queue->Drain(); // pending frames belong to this part's files
}

bool Recorder::HasStream(int slot) const
{
    return slot >= 0 && slot < c_slots && m_streams[slot] != nullptr;
}

void Recorder::PutFrame(int slot, const KtDsp::RawFrame<short>& frame)
{
    ESS_ASSERT(HasStream(slot));
    RecFrame copy{std::make_shared<std::vector<std::int16_t>>(frame.m_pFrame, frame.m_pFrame + frame.m_count)};
    std::shared_ptr<Stream> stream = m_streams[slot];
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->tasks.push_back([stream, copy] { stream->Append(*copy.m_buff); });
    }
    // The queue, not the recorder, is captured: a drain that arrives after the part has
    // closed finds it empty.
    std::shared_ptr<Queue> queue = m_queue;
    iCore::MsgThreadFn(m_thread, [queue] { queue->Drain(); });
}

void Recorder::Queue::Drain()
{
    std::lock_guard lock(mutex);
    while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
    }
}

RecorderHost::RecorderHost(iCore::MsgThread& thread, const KtLogV2::Log& log,
                           const std::wstring& folder, RecMode mode, int streamNumber,
                           unsigned sampleRate)
    : m_thread(thread),
      m_log(log),
      m_folder(folder),
      m_mode(mode),
      m_streamNumber(streamNumber),
      m_stamp(QDateTime::currentDateTime().toString("yy-MM-dd_hh-mm-ss-zzz").toStdString()),
      m_sampleRate(sampleRate)
{
    StartNew();
}

RecorderHost::~RecorderHost()
{
    std::lock_guard lock(m_mutex);
    iCore::MsgThreadFnBlocked(m_thread, [this] { m_rec.reset(); });
}

bool RecorderHost::Failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

void RecorderHost::StartNew()
{
    std::lock_guard lock(m_mutex);
    if (m_failed) return;
    std::string error;
    iCore::MsgThreadFnBlocked(m_thread, [this, &error] {
        m_rec.reset();
        try {
            m_rec = std::make_unique<Recorder>(m_thread, boost::filesystem::path(m_folder), m_mode,
                                               m_streamNumber, m_stamp, m_part, m_sampleRate);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    ++m_part;
    if (!error.empty()) {
        // Diagnosis only: the call must go on without it.
        m_failed = true;
        m_log.Add(KtLogV2::StdTags::LogError, "Recording disabled for this stream: {}", error);
    }
}

void RecorderHost::Write(RecOp op, const KtDsp::RawFrame<short>& frame)
{
    std::lock_guard lock(m_mutex);
    if (m_failed) return;
    ESS_ASSERT(m_rec != 0);
    int slot = Recorder::RecOpToStream(op);
    if (m_rec->HasStream(slot)) m_rec->PutFrame(slot, frame);
}

} // namespace PjsAudioDev
