#pragma once
// Diagnostic recording of one audio stream into 16-bit mono wave files, one per point
// of the chains (speaker input/output, microphone input/output). The audio threads only
// copy frames; the files are written on a background message thread.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "KtDsp/RawFrame.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "iCore/MsgThread.h"

namespace Utils { class MsWaveWriter; }

namespace PjsAudioDev {

enum class RecMode { NoCalls = 0, CallNoAec = 1, CallAec = 2 };
// "px", "c2", "cx"; any other value throws ESS::NoReturnException.
std::string RecModeToFilePrefix(RecMode mode);

enum class RecOp { SpkInp = 0, SpkOut = 1, MicInp = 2, MicOut = 3 };

// A shared copy of one frame.
struct RecFrame
{
    std::shared_ptr<std::vector<std::int16_t>> m_buff;
    KtDsp::RawFrame<short> AsRawFrame() const;
};

// One recording part: up to four open wave files and a queue of pending writes that
// its background thread empties.
class Recorder
{
public:
    class Stream;
    static constexpr int c_slots = 4;

    // Makes the folder when missing and opens SpkInp, then (unless NoCalls) SpkOut,
    // MicInp, MicOut. Throws when the folder cannot be made or a file cannot be opened.
    // Background thread.
    Recorder(iCore::MsgThread& thread, const boost::filesystem::path& recFolder, RecMode mode,
             int streamNumber, const std::string& stamp, int part, unsigned sampleRate);
    // Writes every pending frame, then completes and closes the files. Background thread.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // File slot of an operation; other values throw ESS::NoReturnException.
    static int RecOpToStream(RecOp op);
    static std::string FileName(RecOp op, RecMode mode, int streamNumber, int part,
                                const std::string& stamp);

    bool HasStream(int slot) const;
    // Any thread: copies the frame and queues its write. The slot must hold a file.
    void PutFrame(int slot, const KtDsp::RawFrame<short>& frame);

private:
    struct Queue
    {
        std::mutex mutex; // taken after the host mutex; held while the writes run
        std::deque<std::function<void()>> tasks;
        void Drain();
    };

    iCore::MsgThread& m_thread;
    std::shared_ptr<Queue> m_queue = std::make_shared<Queue>();
    std::shared_ptr<Stream> m_streams[c_slots];
};

// One per recorded stream. Frames from the capture and playback threads go to the
// current part; StartNew closes it and opens the next one.
class RecorderHost
{
public:
    // Opens part 0 (on `thread`, waiting for it; any thread). When the folder or a file cannot be made, one
    // Error line is written to `log` and this stream records nothing; the call goes on.
    RecorderHost(iCore::MsgThread& thread, const KtLogV2::Log& log, const std::wstring& folder,
                 RecMode mode, int streamNumber, unsigned sampleRate);
    // Closes the current part on the background thread (waits for it).
    ~RecorderHost();
    RecorderHost(const RecorderHost&) = delete;
    RecorderHost& operator=(const RecorderHost&) = delete;

    // Any thread; blocks until the old part is closed and the new one open.
    void StartNew();
    // Capture and playback threads. Ignored for operations without a file.
    void Write(RecOp op, const KtDsp::RawFrame<short>& frame);

    const std::string& Stamp() const { return m_stamp; }
    bool Failed() const;

private:
    iCore::MsgThread& m_thread;
    const KtLogV2::Log& m_log;
    const std::wstring m_folder;
    const RecMode m_mode;
    const int m_streamNumber;
    const std::string m_stamp;
    const unsigned m_sampleRate;
    mutable std::mutex m_mutex;
    int m_part = 0;                 // guarded by m_mutex
    bool m_failed = false;          // guarded by m_mutex
    std::unique_ptr<Recorder> m_rec; // guarded by m_mutex; replaced on the background thread
};

} // namespace PjsAudioDev
