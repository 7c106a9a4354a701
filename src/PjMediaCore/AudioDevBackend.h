#pragma once
// Internal to the media core: the built-in audio backends (null and file),
// their configuration from the environment, the device-thread stream they
// share, and the SpeexDSP resampler wrapper used by them and the conference.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PjMediaCore/pjmedia_audiodev.h"
#include "PjMediaCore/pjlib.h"

struct SpeexResamplerState_;

namespace PjMediaCore {

// Environment variables read when the audio-device subsystem starts.
inline constexpr const char* kEnvBackend = "HALVOX_AUDIO_BACKEND";    // "pulse" (default), "null" or "file"
inline constexpr const char* kEnvMicName = "HALVOX_AUDIO_MIC_NAME";   // capture device name; empty: none
inline constexpr const char* kEnvSpkName = "HALVOX_AUDIO_SPK_NAME";   // playback device name; empty: none
inline constexpr const char* kEnvMicFile = "HALVOX_AUDIO_MIC_FILE";   // file backend: WAV to capture from
inline constexpr const char* kEnvSpkFile = "HALVOX_AUDIO_SPK_FILE";   // file backend: WAV to play into
inline constexpr const char* kEnvPacing = "HALVOX_AUDIO_PACING";      // "realtime" (default) or "fast"

// The backend named by the environment, "pulse" when unset.
std::string AudioBackendName();

pjmedia_aud_dev_factory* NullAudioFactoryCreate(pj_pool_factory* pf);
pjmedia_aud_dev_factory* FileAudioFactoryCreate(pj_pool_factory* pf);
// The PulseAudio server's devices (Linux/PulseAudioBackend.cpp).
pjmedia_aud_dev_factory* PulseAudioFactoryCreate(pj_pool_factory* pf);

// Copies text into a fixed field of size bytes (NUL included), cut at a UTF-8
// character boundary so that a cut never leaves half a character.
void CopyCut(char* dst, size_t size, const std::string& text);

// SpeexDSP's resampler for mono 16-bit samples. Not thread-safe: one user.
class Resampler
{
public:
    // quality: 0..10 (SpeexDSP's scale). Valid() is false when SpeexDSP refuses.
    Resampler(unsigned inRate, unsigned outRate, int quality);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool Valid() const { return m_st != nullptr; }
    // Room the output of inCount samples needs at most.
    size_t MaxOut(size_t inCount) const { return inCount * m_outRate / m_inRate + 2; }
    // Converts every input sample; returns the samples written (outCap must be
    // at least MaxOut(inCount)).
    size_t Process(const int16_t* in, size_t inCount, int16_t* out, size_t outCap);

private:
    SpeexResamplerState_* m_st = nullptr;
    unsigned m_inRate;
    unsigned m_outRate;
};

// Samples waiting between two frame lengths (or rates), with a flag per
// sample telling whether it came from audio or stands for "no frame".
// Capacity is fixed at construction: nothing allocates while frames flow.
class SampleFifo
{
public:
    explicit SampleFifo(size_t capacity = 0) : m_data(capacity), m_flag(capacity) {}
    size_t Size() const { return m_size; }
    size_t Capacity() const { return m_data.size(); }
    // Appends (p null: n zero samples); when full the oldest samples give way (false then).
    bool Push(const int16_t* p, size_t n, bool audio);
    // Takes n samples (n <= Size()); true when any of them came from audio.
    bool Pop(int16_t* out, size_t n);
    void Clear() { m_size = 0; }

private:
    std::vector<int16_t> m_data;
    std::vector<uint8_t> m_flag;
    size_t m_size = 0;
};

// What every backend's devices report: name and driver cut to their fields, one
// channel in or out, 48 kHz by default; default parameters of 10 ms mono frames.
inline constexpr unsigned kBackendDefaultRate = 48000;
void FillDevInfo(const std::string& name, const std::string& driver, bool capture, pjmedia_aud_dev_info* info);
void FillDefaultParam(unsigned index, bool capture, pjmedia_aud_param* p);
// Checks a stream request common to every backend (direction, 16-bit mono, whole
// milliseconds of at most 100 ms per frame, a callback per direction); rateOk says
// which clock rates the backend takes. PJ_SUCCESS or the pjmedia status to return.
pj_status_t CheckStreamParam(const pjmedia_aud_param& p, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
                             bool (*rateOk)(unsigned rate));

// A device thread's two calls into the stream's owner, for one frame of spf samples at
// timestamp ts; false when the owner asks the thread to stop. The captured frame in buf
// goes to rec; play fills buf, and a frame it leaves without audio plays as silence.
// skipped: samples of time the device skipped right before this frame (it fell behind,
// or its server made up a stall), in the frame's bit_info (pjmedia_base.h).
bool DeliverCaptured(pjmedia_aud_rec_cb rec, void* user, int16_t* buf, unsigned spf, uint64_t ts,
                     uint32_t skipped = 0);
bool FetchPlayback(pjmedia_aud_play_cb play, void* user, int16_t* buf, unsigned spf, uint64_t ts,
                   uint32_t skipped = 0);

// The pjmedia record of a backend's stream or factory with the way back to its
// object (standard layout: the record's address is the pair's).
template <class TBase, class TSelf>
struct BackendRec {
    TBase base;
    TSelf* self;
    static TSelf* From(TBase* b) { return reinterpret_cast<BackendRec*>(b)->self; }
};

// The operation table of every backend's streams. TStream: static From(pjmedia_aud_stream*),
// Param(), GetCap(cap, value), Start(), Stop(), Destroy() (its factory deletes it), and
// SetCap(cap, value) where it can change something while it runs.
template <class TStream>
struct BackendStreamOps {
    using SetCapFn = pj_status_t (*)(pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*);
    static constexpr SetCapFn SetCap()
    {
        if constexpr (requires(TStream& t, const void* v) { t.SetCap(PJMEDIA_AUD_DEV_CAP_EC, v); })
            return [](pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, const void* value) -> pj_status_t {
                return value ? TStream::From(s)->SetCap(cap, value) : PJ_EINVAL;
            };
        else
            return [](pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*) -> pj_status_t {
                return PJMEDIA_EAUD_INVCAP;
            };
    }
    static inline pjmedia_aud_stream_op table = {
        [](pjmedia_aud_stream* s, pjmedia_aud_param* p) -> pj_status_t {
            if (!p) return PJ_EINVAL;
            *p = TStream::From(s)->Param();
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, void* value) -> pj_status_t {
            return value ? TStream::From(s)->GetCap(cap, value) : PJ_EINVAL;
        },
        SetCap(),
        [](pjmedia_aud_stream* s) -> pj_status_t { return TStream::From(s)->Start(); },
        [](pjmedia_aud_stream* s) -> pj_status_t { return TStream::From(s)->Stop(); },
        [](pjmedia_aud_stream* s) -> pj_status_t { return TStream::From(s)->Destroy(); },
    };
};

// The operation table of every backend's factory. TFactory: static From(pjmedia_aud_dev_factory*),
// Init(), Destroy(), Count(), Info(i, info), DefaultParam(i, p), CreateStream(...), and
// Refresh() where its devices can change.
template <class TFactory>
struct BackendFactoryOps {
    using RefreshFn = pj_status_t (*)(pjmedia_aud_dev_factory*);
    static constexpr RefreshFn Refresh()
    {
        if constexpr (requires(TFactory& t) { t.Refresh(); })
            return [](pjmedia_aud_dev_factory* f) -> pj_status_t { return TFactory::From(f)->Refresh(); };
        else
            return nullptr;
    }
    static inline pjmedia_aud_dev_factory_op table = {
        [](pjmedia_aud_dev_factory* f) -> pj_status_t { return TFactory::From(f)->Init(); },
        [](pjmedia_aud_dev_factory* f) -> pj_status_t {
            TFactory::From(f)->Destroy();
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_dev_factory* f) -> unsigned { return TFactory::From(f)->Count(); },
        [](pjmedia_aud_dev_factory* f, unsigned i, pjmedia_aud_dev_info* info) -> pj_status_t {
            return info ? TFactory::From(f)->Info(i, info) : PJ_EINVAL;
        },
        [](pjmedia_aud_dev_factory* f, unsigned i, pjmedia_aud_param* p) -> pj_status_t {
            return p ? TFactory::From(f)->DefaultParam(i, p) : PJ_EINVAL;
        },
        [](pjmedia_aud_dev_factory* f, const pjmedia_aud_param* p, pjmedia_aud_rec_cb rec,
           pjmedia_aud_play_cb play, void* user, pjmedia_aud_stream** out) -> pj_status_t {
            if (!p || !out) return PJ_EINVAL;
            *out = nullptr;
            return TFactory::From(f)->CreateStream(p, rec, play, user, out);
        },
        Refresh(),
    };
};

// The streams a backend's factory owns. Any thread; the lock is held only to add or take
// a stream, never while one is destroyed (destroying a stream joins its device thread).
template <class TStream>
class OwnedStreams
{
public:
    void Add(std::unique_ptr<TStream> s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streams.push_back(std::move(s));
    }
    // The stream taken out of the list; null when it is not one of ours.
    std::unique_ptr<TStream> Take(const TStream* s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
            if (it->get() == s) {
                std::unique_ptr<TStream> owned = std::move(*it);
                m_streams.erase(it);
                return owned;
            }
        }
        return nullptr;
    }
    // Removes and deletes a stream, its device thread stopped outside the lock; a
    // stream cannot be destroyed from its own device thread (it cannot join itself).
    pj_status_t Destroy(TStream* s)
    {
        if (s->OnDeviceThread()) return PJ_EINVALIDOP;
        std::unique_ptr<TStream> owned = Take(s);
        if (!owned) return PJ_EINVAL;
        owned.reset();
        return PJ_SUCCESS;
    }
    std::vector<std::unique_ptr<TStream>> TakeAll()
    {
        std::vector<std::unique_ptr<TStream>> all;
        std::lock_guard<std::mutex> lock(m_mutex);
        all.swap(m_streams);
        return all;
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<TStream>> m_streams;  // guarded by m_mutex
};

}  // namespace PjMediaCore
