#pragma once
// Diagnostic recording of one audio stream into 16-bit mono wave files, one per point
// of the chains (speaker input/output, microphone input/output). The audio threads only
// copy frames; the files are written on a background message thread.
#include <atomic>
#include <cstdint>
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

// One recording part: up to four open wave files. Lives and writes on the background
// thread only.
class Recorder
{
public:
    class Stream;
    static constexpr int c_slots = 4;

    // Makes the folder when missing and opens SpkInp, then (unless NoCalls) SpkOut,
    // MicInp, MicOut. Throws when the folder cannot be made or a file cannot be opened.
    Recorder(iCore::MsgThread& thread, const boost::filesystem::path& recFolder, RecMode mode,
             int streamNumber, const std::string& stamp, int part, unsigned sampleRate);
    // Completes and closes the files.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // File slot of an operation; other values throw ESS::NoReturnException.
    static int RecOpToStream(RecOp op);
    static std::string FileName(RecOp op, RecMode mode, int streamNumber, int part,
                                const std::string& stamp);

    bool HasStream(int slot) const;
    // Appends the samples to the slot's file, which must exist.
    void PutFrame(int slot, const KtDsp::RawFrame<short>& frame);

private:
    std::unique_ptr<Stream> m_streams[c_slots];
};

// One per recorded stream. The capture and playback threads only hand frames (and the
// start of a new part) over to a bounded queue; the background thread writes them to
// the current part's files and switches parts in the same order. Frames that find the
// queue full are dropped, counted and reported on the background thread.
class RecorderHost
{
public:
    // Opens part 0 (on `thread`, waiting for it; any thread). When the folder or a file
    // cannot be made, one Error line is written to `log` and this stream records
    // nothing; the call goes on.
    RecorderHost(iCore::MsgThread& thread, const KtLogV2::Log& log, const std::wstring& folder,
                 RecMode mode, int streamNumber, unsigned sampleRate);
    // Writes what is queued and closes the current part on the background thread (waits
    // for it). No Write or StartNew may run any more.
    ~RecorderHost();
    RecorderHost(const RecorderHost&) = delete;
    RecorderHost& operator=(const RecorderHost&) = delete;

    // Any thread, never waits for files: the frames written after this call go to the
    // next part, which the background thread opens once the earlier frames are written.
    void StartNew();
    // Capture and playback threads; copies the frame into the queue (allocating only
    // while the queue's slots first grow to a frame's size). Ignored for operations
    // without a file.
    void Write(RecOp op, const KtDsp::RawFrame<short>& frame);

    const std::string& Stamp() const { return m_stamp; }
    bool Failed() const;
    // Frames dropped so far because the queue was full.
    std::uint64_t Dropped() const;

    static constexpr std::size_t c_queueFrames = 1024;  // about 2.5 s of four 10 ms chains

private:
    struct Shared;

    iCore::MsgThread& m_thread;
    const std::string m_stamp;
    std::shared_ptr<Shared> m_shared;  // also held by the drains posted to the background thread
};

} // namespace PjsAudioDev
