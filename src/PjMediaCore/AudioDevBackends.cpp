// The built-in audio backends: null (silence in, playback dropped) and file
// (capture from a WAV, playback into a WAV). Both run one device thread per
// stream that captures, then plays, each frame, paced by the monotonic clock
// or as fast as possible.
#include <fcntl.h>
#include <pthread.h>
#include <sndfile.h>
#include <speex/speex_resampler.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KtLogV2/RealTimeHandOff.h"
#include "PjMediaCore/AudioDevBackend.h"

namespace PjMediaCore {

// ---------------------------------------------------------------- helpers
Resampler::Resampler(unsigned inRate, unsigned outRate, int quality) : m_inRate(inRate), m_outRate(outRate)
{
    // Stays zero when a rate is zero, since SpeexDSP is then not called; m_st stays null and
    // Valid() reports false.
    int err = 0;
    if (inRate && outRate) m_st = speex_resampler_init(1, inRate, outRate, quality, &err);
    if (err != RESAMPLER_ERR_SUCCESS && m_st) {
        speex_resampler_destroy(m_st);
        m_st = nullptr;
    }
}

Resampler::~Resampler()
{
    if (m_st) speex_resampler_destroy(m_st);
}

// SpeexDSP may take only part of the input or fill only part of the room in one call, so the loop
// advances both sides by what was really used. The result can be shorter than the rate ratio
// suggests, because the filter holds samples back until later input pushes them out.
size_t Resampler::Process(const int16_t* in, size_t inCount, int16_t* out, size_t outCap)
{
    size_t written = 0;
    while (inCount > 0 && written < outCap) {
        // In and out values: the call reads them as the available lengths and overwrites them with
        // the samples consumed and produced.
        spx_uint32_t inLen = spx_uint32_t(inCount);
        spx_uint32_t outLen = spx_uint32_t(outCap - written);
        speex_resampler_process_int(m_st, 0, in, &inLen, out + written, &outLen);
        // No progress on either side would repeat forever, so the rest of the input is given up.
        if (inLen == 0 && outLen == 0) break;
        in += inLen;
        inCount -= inLen;
        written += outLen;
    }
    return written;
}

// Samples lie contiguously from index 0, oldest first, and m_flag moves in step with m_data.
// Making room therefore means shifting both arrays by the same count.
bool SampleFifo::Push(const int16_t* p, size_t n, bool audio)
{
    bool whole = true;
    const size_t cap = m_data.size();
    if (n > cap) {  // only the newest part fits
        // Skips the oldest part of the input: with a capacity of 960 and n of 1000, p moves on by
        // 40 and the last 960 samples are kept.
        if (p) p += n - cap;
        n = cap;
        whole = false;
    }
    if (m_size + n > cap) {
        // With capacity 960, 700 samples waiting and 480 arriving, 220 are dropped and 480 stay,
        // so the fifo ends exactly full. As n is at most cap by now, drop cannot exceed m_size and
        // the subtraction below cannot wrap.
        const size_t drop = m_size + n - cap;
        std::memmove(m_data.data(), m_data.data() + drop, (m_size - drop) * sizeof(int16_t));
        std::memmove(m_flag.data(), m_flag.data() + drop, m_size - drop);
        m_size -= drop;
        whole = false;
    }
    if (p) std::memcpy(m_data.data() + m_size, p, n * sizeof(int16_t));
    else std::memset(m_data.data() + m_size, 0, n * sizeof(int16_t));
    std::memset(m_flag.data() + m_size, audio ? 1 : 0, n);
    m_size += n;
    return whole;
}

bool SampleFifo::Pop(int16_t* out, size_t n)
{
    // A request beyond the fill level is shortened, and the tail of out is then left untouched;
    // the caller has to check Size() first.
    if (n > m_size) n = m_size;
    std::memcpy(out, m_data.data(), n * sizeof(int16_t));
    bool audio = false;
    // One audio sample among the n is enough to make the whole block count as audio.
    for (size_t i = 0; i < n && !audio; ++i) audio = m_flag[i] != 0;
    std::memmove(m_data.data(), m_data.data() + n, (m_size - n) * sizeof(int16_t));
    std::memmove(m_flag.data(), m_flag.data() + n, m_size - n);
    m_size -= n;
    return audio;
}

// With size 4 and the bytes 61 62 C3 A9 78, n starts at 3. text[3] is the continuation byte A9, so
// n steps back to 2, where C3 begins a character, and "ab" is copied with its NUL. Text that fits
// is copied whole without this test.
void CopyCut(char* dst, size_t size, const std::string& text)
{
    if (!dst || size == 0) return;
    size_t n = std::min(text.size(), size - 1);
    // Step back over continuation bytes when the cut falls inside a character.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

void FillDevInfo(const std::string& name, const std::string& driver, bool capture, pjmedia_aud_dev_info* info)
{
    std::memset(info, 0, sizeof(*info));
    CopyCut(info->name, sizeof(info->name), name);
    CopyCut(info->driver, sizeof(info->driver), driver);
    info->input_count = capture ? 1 : 0;
    info->output_count = capture ? 0 : 1;
    info->default_samples_per_sec = kBackendDefaultRate;
}

void FillDefaultParam(unsigned index, bool capture, pjmedia_aud_param* p)
{
    std::memset(p, 0, sizeof(*p));
    p->dir = capture ? PJMEDIA_DIR_CAPTURE : PJMEDIA_DIR_PLAYBACK;
    // A device here works in one direction only, so the other id is marked invalid.
    p->rec_id = capture ? pjmedia_aud_dev_index(index) : PJMEDIA_AUD_INVALID_DEV;
    p->play_id = capture ? PJMEDIA_AUD_INVALID_DEV : pjmedia_aud_dev_index(index);
    p->clock_rate = kBackendDefaultRate;
    p->channel_count = 1;
    // 48000 / 100 = 480 samples, which is 10 ms.
    p->samples_per_frame = kBackendDefaultRate / 100;
    p->bits_per_sample = 16;
}

// At 48000 Hz a millisecond is 48 samples, so 480 passes, 500 fails (remainder 20) and anything
// above 4800 is too long. The order of the checks decides which status a request with several
// faults gets.
pj_status_t CheckStreamParam(const pjmedia_aud_param& p, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
                             bool (*rateOk)(unsigned rate))
{
    const bool capture = (p.dir & PJMEDIA_DIR_CAPTURE) != 0;
    const bool playback = (p.dir & PJMEDIA_DIR_PLAYBACK) != 0;
    if (!capture && !playback) return PJ_EINVAL;
    if (p.bits_per_sample != 16) return PJMEDIA_EAUD_SAMPFORMAT;
    const unsigned rate = p.clock_rate;
    // Refusing rates under 1000 here also keeps rate / 1000 in the next check from being a zero
    // divisor.
    if (p.channel_count != 1 || rate < 1000 || !rateOk(rate)) return PJMEDIA_EAUD_BADFORMAT;
    // Whole milliseconds, at most 100 ms per frame.
    if (p.samples_per_frame == 0 || p.samples_per_frame % (rate / 1000) != 0 || p.samples_per_frame > rate / 10)
        return PJMEDIA_EAUD_BADFORMAT;
    if ((capture && !rec) || (playback && !play)) return PJ_EINVAL;
    return PJ_SUCCESS;
}

std::string AudioBackendName()
{
    const char* v = std::getenv(kEnvBackend);
    // A variable that is set but empty counts as unset here, unlike in EnvOr, which returns the
    // empty text.
    return v && *v ? v : "pulse";
}

bool DeliverCaptured(pjmedia_aud_rec_cb rec, void* user, int16_t* buf, unsigned spf, uint64_t ts, uint32_t skipped)
{
    pjmedia_frame f{};
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = buf;
    f.size = spf * sizeof(int16_t);
    f.timestamp.u64 = ts;
    f.bit_info = skipped;
    return rec(user, &f) == PJ_SUCCESS;
}

bool FetchPlayback(pjmedia_aud_play_cb play, void* user, int16_t* buf, unsigned spf, uint64_t ts, uint32_t skipped)
{
    // Cleared before the call, so that a callback which writes nothing, or only part of the frame,
    // leaves silence instead of the previous frame.
    std::memset(buf, 0, spf * sizeof(int16_t));
    pjmedia_frame f{};
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = buf;
    f.size = spf * sizeof(int16_t);
    f.timestamp.u64 = ts;
    f.bit_info = skipped;
    if (play(user, &f) != PJ_SUCCESS) return false;
    // The callback may have written into buf and still marked the frame as not audio; the type
    // decides, so the buffer is cleared again.
    if (f.type != PJMEDIA_FRAME_TYPE_AUDIO) std::memset(buf, 0, spf * sizeof(int16_t));
    return true;
}

namespace {
const char* const kBackendSender = "audiodev";

// The fallback applies only when the variable is unset. A variable set to an empty text yields
// that text, which is how MakeFactory lets a device be switched off.
std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// ---------------------------------------------------------------- sources and sinks
// Both run on the device thread only (or while it is stopped).
class ISource
{
public:
    virtual ~ISource() = default;
    virtual void Read(int16_t* out, unsigned n) = 0;
};

class ISink
{
public:
    virtual ~ISink() = default;
    virtual void Write(const int16_t* p, unsigned n) = 0;
    // Makes what was written complete on disk (after the device thread ended).
    virtual void Finish() {}
};

class SilenceSource : public ISource
{
public:
    void Read(int16_t* out, unsigned n) override { std::memset(out, 0, n * sizeof(int16_t)); }
};

class DropSink : public ISink
{
public:
    void Write(const int16_t*, unsigned) override {}
};

// Mono 16-bit WAV converted to the stream's rate; silence after its end.
class WavSource : public ISource
{
public:
    // Opens the file; on failure status() tells why (logged).
    WavSource(const std::string& path, unsigned rate, unsigned spf)
    {
        SF_INFO info{};
        m_sf = sf_open(path.c_str(), SFM_READ, &info);
        if (!m_sf) {
            // No handle exists after a failed open, so libsndfile's error is asked for with a null
            // handle.
            PJ_LOG(1, (kBackendSender, "Cannot open microphone file \"%s\": %s", path.c_str(), sf_strerror(nullptr)));
            m_status = PJMEDIA_EAUD_SYSERR;
            return;
        }
        const int major = info.format & SF_FORMAT_TYPEMASK;
        // Samples go to the stream as mono 16-bit without any channel mixing, so other layouts are
        // refused here; only the sample rate is converted.
        if (info.channels != 1 || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 ||
            (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || info.samplerate <= 0) {
            PJ_LOG(1, (kBackendSender, "Microphone file \"%s\" is not a mono 16-bit PCM WAV (%d channels, format 0x%x)",
                       path.c_str(), info.channels, info.format));
            m_status = PJMEDIA_EAUD_BADFORMAT;
            return;
        }
        const unsigned fileRate = unsigned(info.samplerate);
        // At equal rates m_res stays null, and Read then copies straight from the file without
        // using the fifo.
        if (fileRate != rate) {
            m_res = std::make_unique<Resampler>(fileRate, rate, SPEEX_RESAMPLER_QUALITY_DEFAULT);
            if (!m_res->Valid()) {
                m_status = PJMEDIA_EAUD_BADFORMAT;
                return;
            }
            // About 10 ms at the file's rate. The minimum of 1 matters for rates below 100 Hz,
            // where the division gives 0 and Read would feed nothing and loop forever.
            m_chunk = std::max(1u, fileRate / 100);
            m_in.resize(m_chunk);
            m_out.resize(m_res->MaxOut(m_chunk));
            // Read pushes only while fewer than spf samples wait, and one push adds at most
            // m_out.size(), so this capacity is never exceeded and no sample is dropped. From
            // 44100 to 16000 Hz with spf 320: chunk 441, MaxOut 162, capacity 644, while the fill
            // stays at 481 or less.
            m_fifo = SampleFifo(spf + m_out.size() * 2);
        }
    }
    ~WavSource() override
    {
        if (m_sf) sf_close(m_sf);
    }
    pj_status_t status() const { return m_status; }

    // Bridges two block sizes: input is converted in blocks of m_chunk, whose output need not
    // match n, and what is left over waits in the fifo for the next call.
    void Read(int16_t* out, unsigned n) override
    {
        if (!m_res) {
            FromFile(out, n);
            return;
        }
        // After the end the resampler is fed silence, which also brings out
        // the last samples still inside its filter.
        while (m_fifo.Size() < n) {
            FromFile(m_in.data(), m_chunk);
            const size_t got = m_res->Process(m_in.data(), m_chunk, m_out.data(), m_out.size());
            m_fifo.Push(m_out.data(), got, true);
        }
        m_fifo.Pop(out, n);
    }

private:
    void FromFile(int16_t* out, unsigned n)
    {
        sf_count_t got = 0;
        if (!m_eof) {
            got = sf_read_short(m_sf, out, n);
            // A short read means the end and a negative one an error; both end the file for good,
            // and later calls give silence without touching it.
            if (got < sf_count_t(n)) m_eof = true;
            if (got < 0) got = 0;
        }
        // Pads the rest: if 100 of 480 samples were read, the remaining 380 become zero.
        std::memset(out + got, 0, (n - size_t(got)) * sizeof(int16_t));
    }

    SNDFILE* m_sf = nullptr;
    // A constructor cannot return a status, so CreateStream checks this right after construction
    // and discards the object on failure, before Read can use a null m_sf.
    pj_status_t m_status = PJ_SUCCESS;
    // Not reset by a stop or start of the stream: the file goes on from where it was, or stays
    // silent once it has ended.
    bool m_eof = false;
    std::unique_ptr<Resampler> m_res;
    unsigned m_chunk = 0;
    std::vector<int16_t> m_in, m_out;
    SampleFifo m_fifo;
};

// Mono 16-bit WAV at the stream's rate. The file is created at stream
// creation and kept across restarts; each stop completes its header, so the
// file is valid whenever the stream is stopped.
class WavSink : public ISink
{
public:
    WavSink(const std::string& path, unsigned rate)
    {
        // An existing file is emptied at this point, even if the stream is never started. A
        // symbolic link as the last path component makes the open fail, and a newly created file
        // is accessible to its owner only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            PJ_LOG(1, (kBackendSender, "Cannot create speaker file \"%s\": %s", path.c_str(), std::strerror(errno)));
            m_status = PJMEDIA_EAUD_SYSERR;
            return;
        }
        SF_INFO info{};
        info.samplerate = int(rate);
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        m_sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!m_sf) {
            PJ_LOG(1, (kBackendSender, "Cannot write speaker file \"%s\": %s", path.c_str(), sf_strerror(nullptr)));
            ::close(fd);
            m_status = PJMEDIA_EAUD_SYSERR;
        }
    }
    ~WavSink() override
    {
        if (m_sf) sf_close(m_sf);
    }
    pj_status_t status() const { return m_status; }
    void Write(const int16_t* p, unsigned n) override
    {
        if (sf_write_short(m_sf, p, n) != sf_count_t(n) && !m_failed) {
            m_failed = true;  // once: the device thread must not flood the log
            PJ_LOG(1, (kBackendSender, "Writing the speaker file failed: %s", sf_strerror(m_sf)));
        }
    }
    void Finish() override
    {
        // Rewrites the header with the length so far while the file stays open, so a later start
        // appends behind the samples already there.
        sf_command(m_sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        sf_write_sync(m_sf);
    }

private:
    SNDFILE* m_sf = nullptr;
    pj_status_t m_status = PJ_SUCCESS;
    bool m_failed = false;
};

// ---------------------------------------------------------------- stream
class Factory;
class Stream;

using StreamRec = BackendRec<pjmedia_aud_stream, Stream>;
using FactoryRec = BackendRec<pjmedia_aud_dev_factory, Factory>;

// One stream: its device thread captures, then plays, each frame.
// Start, stop and destroy come from one controlling thread.
class Stream
{
public:
    // Builds the stream stopped: the thread is created by Start. The owner is kept by reference
    // and must outlive the stream, which holds because the factory destroys its streams before
    // itself.
    Stream(Factory& owner, const pjmedia_aud_param& p, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play, void* user,
           std::unique_ptr<ISource> src, std::unique_ptr<ISink> sink, bool fast, std::string threadName)
        : m_owner(owner), m_param(p), m_rec(rec), m_play(play), m_user(user), m_src(std::move(src)),
          m_sink(std::move(sink)), m_fast(fast), m_threadName(std::move(threadName))
    {
        m_record.base.op = &BackendStreamOps<Stream>::table;
        m_record.self = this;
    }
    // The thread has to be joined before the members go, as Run uses the source, the sink and the
    // buffers' owner callbacks until its loop ends.
    ~Stream() { Stop(); }

    pjmedia_aud_stream* Record() { return &m_record.base; }
    static Stream* From(pjmedia_aud_stream* s) { return StreamRec::From(s); }
    pj_status_t GetCap(pjmedia_aud_dev_cap, void*) const { return PJMEDIA_EAUD_INVCAP; }

    pj_status_t Start()
    {
        // A thread whose function has returned is still joinable, so m_loopAlive tells a running
        // loop from one that ended and only waits to be joined.
        if (m_thread.joinable()) {
            if (m_loopAlive.load()) return PJ_SUCCESS;  // already running
            m_thread.join();                            // ended by a callback's result
        }
        // Both flags are set before the thread exists. A leftover m_quit would end the loop at
        // once, and if Run set m_loopAlive itself, a second Start coming first would take the loop
        // for ended and block in join.
        m_quit.store(false);
        m_loopAlive.store(true);
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            m_loopAlive.store(false);
            return PJMEDIA_EAUD_SYSERR;
        }
        return PJ_SUCCESS;
    }

    pj_status_t Stop()
    {
        m_quit.store(true);
        // Never started, or already joined: there is nothing to wait for and the sink has been
        // completed by the earlier stop.
        if (!m_thread.joinable()) return PJ_SUCCESS;
        // From a frame callback: the loop ends after it; joined by the next
        // start, stop or destroy from the controlling thread.
        if (m_thread.get_id() == std::this_thread::get_id()) return PJ_SUCCESS;
        // Waits for the frame in progress, including its callbacks and pacing sleep. Finish comes
        // after the join because the device thread writes to the sink without a lock.
        m_thread.join();
        if (m_sink) m_sink->Finish();
        return PJ_SUCCESS;
    }

    // Lets OwnedStreams::Destroy refuse a call made from a frame callback, where the stream would
    // be deleted under its own running loop.
    bool OnDeviceThread() const { return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id(); }
    const pjmedia_aud_param& Param() const { return m_param; }
    pj_status_t Destroy();

private:
    void Run()
    {
        // Linux limits a thread name to 15 characters plus the NUL and refuses longer ones, hence
        // the cut.
        pthread_setname_np(pthread_self(), m_threadName.substr(0, 15).c_str());
        const KtLogV2::RealTimeThreadScope realTime;  // its logs are handed off
        const unsigned spf = m_param.samples_per_frame;
        PJ_LOG(5, (m_threadName.c_str(), "Device thread started: %u Hz, %u samples per frame, %s", m_param.clock_rate,
                   spf, m_fast ? "as fast as possible" : "real time"));
        // Allocated once before the loop and reused for every frame.
        std::vector<int16_t> rec(spf), play(spf);
        const bool capture = (m_param.dir & PJMEDIA_DIR_CAPTURE) != 0;
        const bool playback = (m_param.dir & PJMEDIA_DIR_PLAYBACK) != 0;
        // 480 samples at 48000 Hz give 10,000,000 ns. The product is taken in 64 bits because it
        // would overflow 32.
        const long periodNs = long(uint64_t(spf) * 1000000000ull / m_param.clock_rate);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!m_quit.load()) {
            if (capture) {
                m_src->Read(rec.data(), spf);
                // A refusal ends the loop at once: this frame's playback is skipped and m_ts does
                // not advance.
                if (!DeliverCaptured(m_rec, m_user, rec.data(), spf, m_ts)) break;
            }
            if (playback) {
                if (!FetchPlayback(m_play, m_user, play.data(), spf, m_ts)) break;
                m_sink->Write(play.data(), spf);
            }
            // Advanced after both directions, so the captured and the played half of one frame
            // carry the same timestamp.
            m_ts += spf;
            if (!m_fast) Pace(next, periodNs);
        }
        PJ_LOG(5, (m_threadName.c_str(), "Device thread ended after %llu samples", (unsigned long long)m_ts));
        // Last step of the thread: from here on Start may join it and launch a new one.
        m_loopAlive.store(false);
    }

    // Sleeps until an absolute deadline that moves by one period per frame. Time spent in
    // callbacks is thereby absorbed, and small delays do not add up into drift.
    static void Pace(timespec& next, long periodNs)
    {
        next.tv_nsec += periodNs;
        // clock_nanosleep rejects a tv_nsec of a full second or more, so the excess is carried
        // into tv_sec.
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Far behind (a stalled machine): start afresh instead of bursting.
        const long long lagNs = (now.tv_sec - next.tv_sec) * 1000000000LL + (now.tv_nsec - next.tv_nsec);
        // With a 10 ms period, being 30 ms late keeps the deadline, and the next frames run
        // without sleeping until they catch up. Being 60 ms late exceeds the 50 ms limit, so the
        // deadline becomes the current time and the missed periods are dropped.
        if (lagNs > 5LL * periodNs) {
            next = now;
            return;
        }
        // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
        // The call returns its error directly and does not set errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }

    // Handed out as the stream's public handle, and From finds the object through it. It lives
    // inside the Stream, so the handle is valid exactly as long as the object.
    StreamRec m_record{};
    Factory& m_owner;
    const pjmedia_aud_param m_param;  // local device indices
    const pjmedia_aud_rec_cb m_rec;
    const pjmedia_aud_play_cb m_play;
    void* const m_user;
    std::unique_ptr<ISource> m_src;
    std::unique_ptr<ISink> m_sink;
    const bool m_fast;
    const std::string m_threadName;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_loopAlive{false};
    // Counts samples and is not reset by Start, so timestamps continue after a restart: frames of
    // 480 get 0, 480, 960 and so on.
    uint64_t m_ts = 0;  // device thread only
};

// ---------------------------------------------------------------- factory
struct DevDesc {
    std::string name;
    bool capture;
};

class Factory
{
public:
    Factory(std::string driver, std::vector<DevDesc> devs, bool file, bool fast, std::string micFile,
            std::string spkFile)
        : m_driver(std::move(driver)), m_devs(std::move(devs)), m_file(file), m_fast(fast),
          m_micFile(std::move(micFile)), m_spkFile(std::move(spkFile))
    {
        m_record.base.op = &BackendFactoryOps<Factory>::table;
        m_record.self = this;
    }

    pjmedia_aud_dev_factory* Record() { return &m_record.base; }
    static Factory* From(pjmedia_aud_dev_factory* f) { return FactoryRec::From(f); }
    pj_status_t Init() const { return PJ_SUCCESS; }

    unsigned Count() const { return unsigned(m_devs.size()); }

    pj_status_t Info(unsigned i, pjmedia_aud_dev_info* info) const
    {
        if (i >= m_devs.size()) return PJMEDIA_EAUD_INVDEV;
        FillDevInfo(m_devs[i].name, m_driver, m_devs[i].capture, info);
        return PJ_SUCCESS;
    }

    pj_status_t DefaultParam(unsigned i, pjmedia_aud_param* p) const
    {
        if (i >= m_devs.size()) return PJMEDIA_EAUD_INVDEV;
        FillDefaultParam(i, m_devs[i].capture, p);
        return PJ_SUCCESS;
    }

    // Checks everything before building anything, and creates the source before the sink, so that
    // a microphone file that cannot be used leaves the speaker file untouched. *out is set only on
    // success.
    pj_status_t CreateStream(const pjmedia_aud_param* p, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
                             void* user, pjmedia_aud_stream** out)
    {
        // Captures nothing, so it converts to the plain function pointer CheckStreamParam takes.
        // Other rates, 44100 for example, end in PJMEDIA_EAUD_BADFORMAT.
        auto rateOk = [](unsigned rate) { return rate == 16000 || rate == 32000 || rate == 48000; };
        if (const pj_status_t st = CheckStreamParam(*p, rec, play, rateOk); st != PJ_SUCCESS) return st;
        const bool capture = (p->dir & PJMEDIA_DIR_CAPTURE) != 0;
        const bool playback = (p->dir & PJMEDIA_DIR_PLAYBACK) != 0;
        const unsigned rate = p->clock_rate;
        // The sign is tested before the conversion to unsigned and the range before the lookup. A
        // playback device named as the capture device is refused too.
        if (capture && (p->rec_id < 0 || unsigned(p->rec_id) >= m_devs.size() || !m_devs[p->rec_id].capture))
            return PJMEDIA_EAUD_INVDEV;
        if (playback && (p->play_id < 0 || unsigned(p->play_id) >= m_devs.size() || m_devs[p->play_id].capture))
            return PJMEDIA_EAUD_INVDEV;

        std::unique_ptr<ISource> src;
        std::unique_ptr<ISink> sink;
        if (capture) {
            if (m_file && !m_micFile.empty()) {
                auto w = std::make_unique<WavSource>(m_micFile, rate, p->samples_per_frame);
                if (w->status() != PJ_SUCCESS) return w->status();
                src = std::move(w);
            } else {
                // Also the case for the file backend when no microphone file is configured: it
                // captures silence instead of failing.
                src = std::make_unique<SilenceSource>();
            }
        }
        if (playback) {
            if (m_file && !m_spkFile.empty()) {
                auto w = std::make_unique<WavSink>(m_spkFile, rate);
                if (w->status() != PJ_SUCCESS) return w->status();
                sink = std::move(w);
            } else {
                sink = std::make_unique<DropSink>();
            }
        }
        auto s = std::make_unique<Stream>(*this, *p, rec, play, user, std::move(src), std::move(sink), m_fast,
                                          "audio-" + m_driver);
        *out = s->Record();
        // Ownership passes to the list here. Moving the pointer does not move the Stream, so the
        // record address already given to the caller stays valid.
        m_streams.Add(std::move(s));
        return PJ_SUCCESS;
    }

    pj_status_t DestroyStream(Stream* s) { return m_streams.Destroy(s); }

    // Ends the object itself; the factory record must not be used afterwards. The streams go first
    // because they refer to this factory.
    void Destroy()
    {
        m_streams.TakeAll().clear();  // each stream joins its thread here, unlocked
        delete this;
    }

private:
    FactoryRec m_record{};
    const std::string m_driver;
    // The position in this list is the device index used by Info, DefaultParam and CreateStream.
    // If the microphone is switched off, the speaker moves to index 0.
    const std::vector<DevDesc> m_devs;  // captures first, then plays
    const bool m_file;
    const bool m_fast;
    const std::string m_micFile;
    const std::string m_spkFile;
    OwnedStreams<Stream> m_streams;
};

// Defined here because it needs the complete Factory. On success the stream has been deleted by
// the time the call returns, so no member may be touched after it.
pj_status_t Stream::Destroy()
{
    return m_owner.DestroyStream(this);
}

// Reads the environment once, at creation; later changes to the variables do not reach an existing
// factory.
pjmedia_aud_dev_factory* MakeFactory(const char* driver, bool file, const char* micDefault, const char* spkDefault)
{
    std::vector<DevDesc> devs;
    const std::string mic = EnvOr(kEnvMicName, micDefault);
    const std::string spk = EnvOr(kEnvSpkName, spkDefault);
    if (!mic.empty()) devs.push_back({mic, true});
    if (!spk.empty()) devs.push_back({spk, false});
    const std::string pacing = EnvOr(kEnvPacing, "realtime");
    if (pacing != "realtime" && pacing != "fast")
        PJ_LOG(1, (kBackendSender, "Unknown %s \"%s\"; pacing in real time", kEnvPacing, pacing.c_str()));
    // The caller gets only the record; the object is freed by Factory::Destroy through the
    // operation table. An unknown pacing value compares unequal to "fast" and so means real time.
    auto* f = new Factory(driver, std::move(devs), file, pacing == "fast", file ? EnvOr(kEnvMicFile, "") : "",
                          file ? EnvOr(kEnvSpkFile, "") : "");
    return f->Record();
}
}  // namespace

// The file variables are not consulted for this backend, so its streams use SilenceSource and
// DropSink. The names given are used when the environment sets none.
pjmedia_aud_dev_factory* NullAudioFactoryCreate(pj_pool_factory*)
{
    return MakeFactory("null", false, "Null microphone", "Null speaker");
}

pjmedia_aud_dev_factory* FileAudioFactoryCreate(pj_pool_factory*)
{
    return MakeFactory("file", true, "File microphone", "File speaker");
}

}  // namespace PjMediaCore
