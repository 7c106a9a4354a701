/*
 * Decodes an MP3 through libmpg123 into interleaved 16-bit samples. The constructor opens the
 * file, settles the output format and works out frame size and duration; NextFrame and Seek then
 * move the one decoder position held in m_handle. Set-up failures leave as exceptions, while
 * decoder failures during playback go through ReportError to the subscribers of m_errors.
 */
#include "Pjsua/MpgMediaSource.h"

#include <mpg123.h>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"

namespace Pjsua {

namespace {

constexpr int c_frameMs = 20;

// Once per process; a failure throws and the next source tries again.
void InitLibrary()
{
    static const bool done = [] {
        const int r = mpg123_init();
        if (r != MPG123_OK) MpgMediaSource::ThrowLibError(r, "mpg123_init");
        return true;
    }();
    (void)done;
}

[[noreturn]] void ThrowHandleError(mpg123_handle* h)
{
    // The text is read from the handle, so it must be copied into the exception before the
    // constructor's catch block deletes that handle.
    ESS_THROW_MSG(MpgMediaSource::Mpg123MediaStreamException, Utils::Utf8ToUnicode(mpg123_strerror(h)));
}

} // namespace

void MpgMediaSource::ThrowLibError(int code, const char* place)
{
    ESS_THROW_MSG(Mpg123MediaStreamException, L"mpg123 error '" + Utils::Utf8ToUnicode(mpg123_plain_strerror(code)) +
                                                  L"' in " + Utils::Utf8ToUnicode(place));
}

MpgMediaSource::MpgMediaSource(const std::wstring& path)
{
    InitLibrary();
    int err = MPG123_OK;
    m_handle = mpg123_new(nullptr, &err);
    if (!m_handle) ThrowLibError(err, "mpg123_new");
    // A throwing constructor does not run the destructor, so the catch block below frees the
    // handle, and closes it only if the open succeeded.
    bool opened = false;
    try
    {
        err = mpg123_param(m_handle, MPG123_VERBOSE, 0, 0);
        if (err != MPG123_OK) ThrowLibError(err, "mpg123_param");
        err = mpg123_open(m_handle, Utils::UnicodeToUtf8(path).c_str());
        if (err != MPG123_OK) ThrowLibError(err, "mpg123_open");
        opened = true;

        long rate = 0;
        int channels = 0, encoding = 0;
        if (mpg123_getformat(m_handle, &rate, &channels, &encoding) != MPG123_OK) ThrowHandleError(m_handle);
        if (encoding != MPG123_ENC_SIGNED_16)
        {
            // The same rate and channels, as signed 16 bits: the file is not resampled.
            if (mpg123_format_none(m_handle) != MPG123_OK ||
                mpg123_format(m_handle, rate, channels, MPG123_ENC_SIGNED_16) != MPG123_OK)
                ThrowHandleError(m_handle);
        }
        // Without a full scan mpg123_length may only estimate the length, for example with a
        // variable bit rate.
        if (mpg123_scan(m_handle) != MPG123_OK) ThrowHandleError(m_handle);
        const off_t length = mpg123_length(m_handle);
        if (length == MPG123_ERR) ThrowHandleError(m_handle);

        m_params.m_channelCount = unsigned(channels);
        m_params.m_clockRate = unsigned(rate);
        m_params.m_bitsPerSample = 16;
        m_params.m_samplesPerFrame = unsigned(channels) * unsigned(rate) * c_frameMs / 1000;
        ESS_ASSERT(m_params.m_samplesPerFrame > 0);
        // length counts samples per channel while m_samplesPerFrame spans all channels, hence the
        // factor channels. Dividing first drops the remainder: 100000 stereo samples at 44100 Hz
        // give 56 * 2 * 20 = 2240 ms.
        m_duration = int64_t(length / off_t(m_params.m_samplesPerFrame)) * channels * c_frameMs;
    }
    catch (...)
    {
        if (opened) mpg123_close(m_handle);
        mpg123_delete(m_handle);
        m_handle = nullptr;
        throw;
    }
}

MpgMediaSource::~MpgMediaSource()
{
    mpg123_close(m_handle);
    mpg123_delete(m_handle);
}

PjShared::PjMediaSourceBase::NextFrameResult MpgMediaSource::NextFrame(const KtDsp::RawFrame<short>& f)
{
    ESS_ASSERT(f.IsValid());
    size_t done = 0;
    // mpg123 counts bytes, two per sample; done may fall short of the request, so only the first
    // m_count samples are valid.
    const int r = mpg123_read(m_handle, reinterpret_cast<unsigned char*>(f.m_pFrame), f.m_count * 2, &done);
    NextFrameResult res;
    res.m_count = unsigned(done / 2);
    if (r == MPG123_DONE)
    {
        // The end is reported one request after the decoder first reports it.
        res.m_ended = m_doneSeen;
        m_doneSeen = true;
    }
    else if (r != MPG123_NEED_MORE && r != MPG123_OK)
    {
        ReportError(r);
    }
    return res;
}

int64_t MpgMediaSource::Seek(int64_t positionMs)
{
    // The integer division cuts to the whole second: 2700 ms seeks to second 2, though 2700 is
    // returned.
    const off_t frame = mpg123_timeframe(m_handle, double(positionMs / 1000));
    if (frame < 0)
    {
        ReportError(int(frame));
        return -1;
    }
    const off_t r = mpg123_seek_frame(m_handle, frame, SEEK_SET);
    if (r < 0)
    {
        ReportError(int(r));
        return -1;
    }
    return positionMs;
}

void MpgMediaSource::ReportError(int code)
{
    if (code == 0) return;
    // MPG123_ERR is generic and its real cause is kept in the handle; other codes have a fixed
    // text.
    const std::string detail = code == MPG123_ERR ? mpg123_strerror(m_handle) : mpg123_plain_strerror(code);
    ErrorMessage msg;
    msg.m_userText = L"Internal playback error. Cannot play file.";
    msg.m_detail = L"mpg123: " + Utils::Utf8ToUnicode(detail);
    m_errors.Notify(msg);
}

} // namespace Pjsua
