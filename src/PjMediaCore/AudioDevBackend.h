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
