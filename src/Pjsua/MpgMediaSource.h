#pragma once
// An MP3 file as a frame source, decoded by libmpg123: the file's own rate and channel
// count, signed 16 bits, 20 ms frames (all channels interleaved).
#include <cstdint>
#include <string>

#include "ESS/Exception.h"
#include "PjShared/PjMediaSourceBase.h"

struct mpg123_handle_struct;

namespace Pjsua {

// Made and destroyed on the engine thread; NextFrame on the bridge's thread. Each
// source has its own decoder. Decoder errors while playing go out on Errors() and
// playback goes on.
class MpgMediaSource : public PjShared::PjMediaSourceBase
{
public:
    // Every failure to set up the decoder on a file.
    class Mpg123MediaStreamException : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Throws Mpg123MediaStreamException when the library cannot start or the file cannot
    // be opened, its format read or its length found.
    explicit MpgMediaSource(const std::wstring& path);
    ~MpgMediaSource() override;
    MpgMediaSource(const MpgMediaSource&) = delete;
    MpgMediaSource& operator=(const MpgMediaSource&) = delete;

    // Ends one call after the decoder first reports the end of the stream.
    NextFrameResult NextFrame(const KtDsp::RawFrame<short>& f) override;
    // To the frame of the given whole second; the position asked for, or -1.
    int64_t Seek(int64_t positionMs) override;
    // Milliseconds.
    int64_t Duration() const override { return m_duration; }
    PjShared::PjAudioParams AudioParams() const override { return m_params; }

    // Throws Mpg123MediaStreamException "mpg123 error '<text of code>' in <place>".
    [[noreturn]] static void ThrowLibError(int code, const char* place);

private:
    void ReportError(int code);

    mpg123_handle_struct* m_handle = nullptr;
    bool m_doneSeen = false;
    int64_t m_duration = 0;
    PjShared::PjAudioParams m_params;
};

} // namespace Pjsua
