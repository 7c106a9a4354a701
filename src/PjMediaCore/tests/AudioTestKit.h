/*
 * Lets audio tests run without real devices or the user's settings, and observe what the code
 * under test does. A scripted factory hands out streams that only store the callbacks they get; a
 * test fetches the newest one through its script and calls those callbacks itself, with the test
 * ports as sources and sinks. The environment, the pj log function and the scripts are
 * process-wide state, so guards save them on construction and restore them on destruction, and
 * scripts are reset by hand. Nested guards must end in reverse order, as scopes do.
 */
#pragma once
// Test kit for the audio-device subsystem and the bridge: environment guard,
// a scriptable device factory whose streams the test drives by hand, small
// ports (tone, recorder, loop), the log capture and WAV helpers.
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PjMediaCore/pjmedia.h"
#include "PjMediaCore/tests/AudioCheck.h"

namespace PjTest {

// Clears every audio variable for the scope, then sets the given ones;
// restores all of them at the end.
class EnvGuard
{
public:
    // Three steps in a fixed order: save and unset all the known names, set the null backend, then
    // apply vars, so that a backend given in vars wins over the default.
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars = {})
    {
        // Only names in this list are saved and restored. A variable passed in vars but absent
        // here would stay set after the guard ends, so add new audio variables here too.
        static const char* const all[] = {"HALVOX_AUDIO_BACKEND",  "HALVOX_AUDIO_MIC_NAME", "HALVOX_AUDIO_SPK_NAME",
                                          "HALVOX_AUDIO_MIC_FILE", "HALVOX_AUDIO_SPK_FILE", "HALVOX_AUDIO_PACING"};
        for (const char* k : all) {
            const char* old = std::getenv(k);
            // The value is copied because the pointer from getenv may not survive the unsetenv
            // that follows. The nullopt keeps "was not set" apart from "was set to an empty
            // string".
            m_old.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(k);
        }
        // Tests name the backend they use; without one they get the null backend, not
        // the machine's sound server.
        setenv("HALVOX_AUDIO_BACKEND", "null", 1);
        for (auto& [k, v] : vars) setenv(k, v, 1);
    }
    ~EnvGuard()
    {
        for (auto& [k, v] : m_old) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_old;
};

// Runs pred until true or a generous deadline passes.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    // A steady clock keeps the deadline right when the system time is changed. pred is tested
    // before the deadline, so it runs at least once even with a limit of zero.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------- scripted factory
// Devices and behaviour come from the static script (one factory per create
// function; tests use ScriptA and ScriptB). Streams do nothing by themselves:
// the test calls their callbacks.
struct ScriptDev {
    std::string name;
    // Channel counts. Zero means that the device lacks that direction, which the default
    // parameters below turn into an invalid device id.
    unsigned in, out;
};

// base has to stay the first member: the library sees only a pointer to it, and the stream
// operations cast that pointer back to the whole ScriptedStream.
struct ScriptedStream {
    pjmedia_aud_stream base{};
    pjmedia_aud_param param{};  // as the factory received it (local indices)
    pjmedia_aud_rec_cb rec = nullptr;
    pjmedia_aud_play_cb play = nullptr;
    void* user = nullptr;
    std::vector<std::string>* calls = nullptr;
};

struct Script {
    std::vector<ScriptDev> devs;
    // Returned by the factory's init operation, so a test can make a factory fail to start by
    // changing it beforehand.
    pj_status_t initStatus = PJ_SUCCESS;
    std::vector<std::string> calls;  // "create", "init", "count", "info N", "destroy", "refresh", stream ops
    // The newest stream still alive, or null. It does not own the stream, which is deleted by its
    // own destroy operation.
    ScriptedStream* lastStream = nullptr;
    pjmedia_aud_dev_factory factory{};
};

// Each N gets its own static script and operation tables, so two factories can be registered side
// by side without mixing their devices or call logs.
template <int N>
struct ScriptedFactory {
    static Script& S()
    {
        static Script s;
        return s;
    }
    static Script& From(pjmedia_aud_dev_factory*) { return S(); }
    // Hands out the factory inside the static script and takes nothing from the pool, so repeated
    // calls return the same address and keep the devices set by the test.
    static pjmedia_aud_dev_factory* Create(pj_pool_factory*)
    {
        S().calls.push_back("create");
        S().factory.op = &s_op;
        return &S().factory;
    }
    // The entries are positional and must follow the order of the library's structure: get
    // parameters, get capability, set capability, start, stop, destroy.
    static inline pjmedia_aud_stream_op s_strmOp = {
        [](pjmedia_aud_stream* s, pjmedia_aud_param* p) -> pj_status_t {
            *p = reinterpret_cast<ScriptedStream*>(s)->param;
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_stream*, pjmedia_aud_dev_cap, void*) -> pj_status_t { return PJMEDIA_EAUD_INVCAP; },
        [](pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*) -> pj_status_t { return PJMEDIA_EAUD_INVCAP; },
        [](pjmedia_aud_stream*) -> pj_status_t {
            S().calls.push_back("start");
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_stream*) -> pj_status_t {
            S().calls.push_back("stop");
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_stream* s) -> pj_status_t {
            S().calls.push_back("stream destroy");
            // Compared before the delete. Destroying an older stream leaves lastStream on the
            // newer one; destroying the newest clears it, so that a test does not reach freed
            // memory.
            if (S().lastStream == reinterpret_cast<ScriptedStream*>(s)) S().lastStream = nullptr;
            delete reinterpret_cast<ScriptedStream*>(s);
            return PJ_SUCCESS;
        },
    };
    // Also positional: init, destroy, device count, device info, default parameters, create
    // stream, refresh.
    static inline pjmedia_aud_dev_factory_op s_op = {
        [](pjmedia_aud_dev_factory*) -> pj_status_t {
            S().calls.push_back("init");
            return S().initStatus;
        },
        [](pjmedia_aud_dev_factory*) -> pj_status_t {
            S().calls.push_back("destroy");
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_dev_factory*) -> unsigned {
            S().calls.push_back("count");
            return unsigned(S().devs.size());
        },
        [](pjmedia_aud_dev_factory*, unsigned i, pjmedia_aud_dev_info* info) -> pj_status_t {
            // Logged before the range check, so a query for a device that does not exist shows up
            // in calls as well.
            S().calls.push_back("info " + std::to_string(i));
            if (i >= S().devs.size()) return PJMEDIA_EAUD_INVDEV;
            std::memset(info, 0, sizeof(*info));
            std::snprintf(info->name, sizeof(info->name), "%s", S().devs[i].name.c_str());
            std::snprintf(info->driver, sizeof(info->driver), "script%d", N);
            info->input_count = S().devs[i].in;
            info->output_count = S().devs[i].out;
            info->default_samples_per_sec = 16000;
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_dev_factory*, unsigned i, pjmedia_aud_param* p) -> pj_status_t {
            if (i >= S().devs.size()) return PJMEDIA_EAUD_INVDEV;
            std::memset(p, 0, sizeof(*p));
            // A device with in 1 and out 0 at index 2 gives direction capture, rec_id 2 and an
            // invalid play_id; with both counts above zero, both ids are 2.
            const bool in = S().devs[i].in > 0, out = S().devs[i].out > 0;
            p->dir = pjmedia_dir((in ? PJMEDIA_DIR_CAPTURE : 0) | (out ? PJMEDIA_DIR_PLAYBACK : 0));
            p->rec_id = in ? pjmedia_aud_dev_index(i) : PJMEDIA_AUD_INVALID_DEV;
            p->play_id = out ? pjmedia_aud_dev_index(i) : PJMEDIA_AUD_INVALID_DEV;
            p->clock_rate = 16000;
            p->channel_count = 1;
            // 160 samples at 16000 per second make a mono frame of 10 ms.
            p->samples_per_frame = 160;
            p->bits_per_sample = 16;
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_dev_factory*, const pjmedia_aud_param* p, pjmedia_aud_rec_cb rec, pjmedia_aud_play_cb play,
           void* user, pjmedia_aud_stream** out) -> pj_status_t {
            S().calls.push_back("create_stream");
            auto* s = new ScriptedStream;
            s->base.op = &s_strmOp;
            s->param = *p;
            s->rec = rec;
            s->play = play;
            s->user = user;
            S().lastStream = s;
            *out = &s->base;
            return PJ_SUCCESS;
        },
        [](pjmedia_aud_dev_factory*) -> pj_status_t {
            // Refresh only leaves a trace. To simulate plugging or unplugging, a test edits devs
            // itself, and later count and info calls see the change.
            S().calls.push_back("refresh");
            return PJ_SUCCESS;
        },
    };
};
using ScriptA = ScriptedFactory<1>;
using ScriptB = ScriptedFactory<2>;

// Call this before each use of a script, since its state outlives a single test. It forgets
// lastStream without deleting it; a stream still open is freed only by its destroy operation.
template <class F>
void ResetScript(std::vector<ScriptDev> devs)
{
    F::S().devs = std::move(devs);
    F::S().calls.clear();
    F::S().initStatus = PJ_SUCCESS;
    F::S().lastStream = nullptr;
}

// An endpoint (with its audio-device subsystem) on a caching pool.
struct Endpoint {
    pj_caching_pool cp{};
    pjmedia_endpt* endpt = nullptr;
    pj_pool_t* pool = nullptr;
    Endpoint()
    {
        pj_init();
        // With a cache capacity of 0, released pools are freed at once instead of being kept for
        // reuse.
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        EXPECT_EQ(pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt), PJ_SUCCESS);
        pool = pjmedia_endpt_create_pool(endpt, "test", 4096, 1024);
    }
    ~Endpoint()
    {
        // Teardown runs against the order of construction: the pool and the endpoint both draw on
        // the caching pool, so they go before it, and pj_shutdown comes last.
        pj_pool_release(pool);
        if (endpt) pjmedia_endpt_destroy(endpt);
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
    }
};

// ---------------------------------------------------------------- ports
// Base of the test ports: a pjmedia_port with its info and a back pointer.
struct TestPort {
    pjmedia_port port{};
    std::string name;
    // Atomic so that a test can poll them while another thread drives the port. They also make the
    // port non-copyable, which matters because pdata holds its address.
    std::atomic<int> gets{0}, puts{0};
    TestPort(const char* n, unsigned rate, unsigned spf) : name(n)
    {
        // pj_str wraps the characters without copying them, so it is given the member, which lives
        // as long as the port, and not the argument n.
        pj_str_t s = pj_str(const_cast<char*>(name.c_str()));
        // One channel of 16 bits, so spf is also the number of int16_t values in a frame, and a
        // frame takes spf * 2 bytes.
        pjmedia_port_info_init(&port.info, &s, 0x54455354, rate, 1, 16, spf);
        port.port_data.pdata = this;
    }
    // pdata was stored as a TestPort pointer and comes back as T without adjustment. T must
    // therefore have TestPort as its first base and add no virtual functions.
    template <class T>
    static T* Of(pjmedia_port* p)
    {
        return static_cast<T*>(p->port_data.pdata);
    }
    unsigned Spf() const { return PJMEDIA_PIA_SPF(&port.info); }
    unsigned Rate() const { return PJMEDIA_PIA_SRATE(&port.info); }
};

// Plays a continuous tone (or, with answerNone, answers frames of type none).
struct TonePort : TestPort {
    double freq;
    double amp;
    bool answerNone = false;
    // Counts samples across frames, not within one, so the wave goes on without a jump at frame
    // borders. It stands still while answerNone is set.
    size_t phase = 0;
    TonePort(const char* n, unsigned rate, unsigned spf, double f, double a = 8000) : TestPort(n, rate, spf), freq(f), amp(a)
    {
        port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<TonePort>(p);
            ++self->gets;
            // This answer combines an empty frame with an error status, whereas an empty LoopPort
            // reports success.
            if (self->answerNone) {
                f->type = PJMEDIA_FRAME_TYPE_NONE;
                return PJ_EINVALIDOP;
            }
            auto* s = static_cast<int16_t*>(f->buf);
            const unsigned n = self->Spf();
            // With freq 1000 and rate 16000 a period is 16 samples: sample 4 is at the peak and
            // gives 8000 for the default amp. amp must stay within 32767 to fit in int16_t.
            for (unsigned i = 0; i < n; ++i, ++self->phase)
                s[i] = int16_t(std::lround(self->amp * std::sin(2 * M_PI * self->freq * double(self->phase) / self->Rate())));
            f->type = PJMEDIA_FRAME_TYPE_AUDIO;
            f->size = n * 2;
            return PJ_SUCCESS;
        };
    }
};

// Records what it is given.
struct RecorderPort : TestPort {
    std::vector<int16_t> samples;  // audio frames, concatenated
    // types and nullBufs get one entry per put and share an index; samples grows only with audio
    // frames, so its length does not tell the number of puts.
    std::vector<pjmedia_frame_type> types;
    std::vector<bool> nullBufs;
    RecorderPort(const char* n, unsigned rate, unsigned spf) : TestPort(n, rate, spf)
    {
        port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<RecorderPort>(p);
            // Counted before the vectors grow, and only this counter is atomic. Read the vectors
            // once no more frames are being delivered, not merely when puts reaches a number.
            ++self->puts;
            self->types.push_back(f->type);
            self->nullBufs.push_back(f->buf == nullptr && f->size == 0);
            if (f->type == PJMEDIA_FRAME_TYPE_AUDIO) {
                auto* s = static_cast<const int16_t*>(f->buf);
                // f->size is in bytes, so a frame of 320 adds 160 samples.
                self->samples.insert(self->samples.end(), s, s + f->size / 2);
            }
            return PJ_SUCCESS;
        };
    }
};

// Gives back, one tick later, what it was given.
struct LoopPort : TestPort {
    std::vector<int16_t> last;
    bool have = false;
    LoopPort(const char* n, unsigned rate, unsigned spf) : TestPort(n, rate, spf), last(spf)
    {
        port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<LoopPort>(p);
            ++self->puts;
            // Only a full audio frame is kept. Any other one clears have, so the next get answers
            // none instead of replaying old sound.
            self->have = f->type == PJMEDIA_FRAME_TYPE_AUDIO && f->size == self->last.size() * 2;
            if (self->have) std::memcpy(self->last.data(), f->buf, f->size);
            return PJ_SUCCESS;
        };
        port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) -> pj_status_t {
            auto* self = Of<LoopPort>(p);
            ++self->gets;
            // have is not cleared by a get, so the same frame is repeated until another put
            // replaces it.
            if (!self->have) {
                f->type = PJMEDIA_FRAME_TYPE_NONE;
                return PJ_SUCCESS;
            }
            std::memcpy(f->buf, self->last.data(), self->last.size() * 2);
            f->size = self->last.size() * 2;
            f->type = PJMEDIA_FRAME_TYPE_AUDIO;
            return PJ_SUCCESS;
        };
    }
};

// ---------------------------------------------------------------- log capture
struct LogCapture {
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    // Runs on whichever thread writes the log, hence the lock. It appends exactly len characters
    // and does not rely on a terminator.
    static void Hook(int, const char* data, int len)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().emplace_back(data, size_t(len));
    }
    pj_log_func* old;
    unsigned oldDecor;
    int oldLevel;
    LogCapture() : old(pj_log_get_log_func()), oldDecor(pj_log_get_decor()), oldLevel(pj_log_get_level())
    {
        Lines().clear();
        pj_log_set_log_func(&Hook);
        // With the sender as the only decoration, no time or level stands before it, so Starting
        // can select lines by sender.
        pj_log_set_decor(PJ_LOG_HAS_SENDER);
        pj_log_set_level(5);
    }
    ~LogCapture()
    {
        pj_log_set_log_func(old);
        pj_log_set_decor(oldDecor);
        pj_log_set_level(oldLevel);
    }
    // Lines, with the blanks around them removed, that begin with prefix.
    static std::vector<std::string> Starting(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::string> out;
        for (const std::string& l : Lines()) {
            // For two blanks, "abc" and a newline, b is 2 and e is 4, so the three characters from
            // 2 on remain. Lines of blanks alone are skipped, even for an empty prefix.
            const size_t b = l.find_first_not_of(" \t\r\n");
            if (b == std::string::npos) continue;
            const size_t e = l.find_last_not_of(" \t\r\n");
            std::string t = l.substr(b, e - b + 1);
            if (t.rfind(prefix, 0) == 0) out.push_back(t);
        }
        return out;
    }
};

// ---------------------------------------------------------------- WAV
inline bool WriteWav(const std::string& path, const std::vector<int16_t>& s, unsigned rate, int channels = 1)
{
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    // Counts single samples, not frames, so with two channels s holds interleaved values and its
    // size must be even. A short write makes the result false.
    const bool ok = sf_write_short(f, s.data(), sf_count_t(s.size())) == sf_count_t(s.size());
    sf_close(f);
    return ok;
}

// Samples of a mono 16-bit WAV (its rate into *rate); empty when unreadable.
inline std::vector<int16_t> ReadWav(const std::string& path, unsigned* rate = nullptr)
{
    // libsndfile requires the format field to be zero before opening for reading, which the empty
    // braces ensure.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int16_t> s(size_t(info.frames) * size_t(info.channels));
    // Cuts the vector to what was really read, so a truncated file leaves no trailing zeros. When
    // the file cannot be opened, *rate is left untouched.
    s.resize(size_t(sf_read_short(f, s.data(), sf_count_t(s.size()))));
    sf_close(f);
    if (rate) *rate = unsigned(info.samplerate);
    return s;
}

// Holds the device thread at its first log line until released, so that the
// test can connect the sound port before the first frame is captured.
struct DeviceStartGate
{
    static std::mutex& M()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& Cv()
    {
        static std::condition_variable cv;
        return cv;
    }
    // Static because a pj log function receives no user pointer. All gates share this flag, so use
    // only one at a time.
    static bool& Open()
    {
        static bool open = false;
        return open;
    }
    static void Hook(int, const char* data, int len)
    {
        // The match is on the message text, so rewording that line in the device code would stop
        // the gate from holding the thread. Other lines are dropped and pass without waiting.
        if (std::string(data, size_t(len)).find("Device thread started") == std::string::npos) return;
        std::unique_lock<std::mutex> lock(M());
        // The predicate makes the order irrelevant: if Release came first, the thread goes
        // straight on.
        Cv().wait(lock, [] { return Open(); });
    }
    DeviceStartGate()
    {
        // The flag still holds true from an earlier gate, so it is closed before the hook goes in.
        Open() = false;
        pj_log_set_log_func(&Hook);
        pj_log_set_level(5);
    }
    void Release()
    {
        {
            // Changing the flag under the mutex keeps the wake-up from falling between the
            // waiter's check and its sleep.
            std::lock_guard<std::mutex> lock(M());
            Open() = true;
        }
        Cv().notify_all();
    }
    ~DeviceStartGate()
    {
        // Releases first, so a test that returns early does not leave the device thread waiting
        // forever.
        Release();
        pj_log_set_log_func(old);
        pj_log_set_level(oldLevel);
    }

    // These initializers run before the constructor body, so they catch the previous settings
    // before the hook replaces them.
    pj_log_func* old = pj_log_get_log_func();
    int oldLevel = pj_log_get_level();
};

// The file backend at full speed on a private folder: the microphone plays the given
// samples from mic, the speaker records into spk.
struct FileDevices
{
    // micWritten is false when the microphone file could not be written, so a test should check it
    // before relying on the input.
    FileDevices(const std::vector<int16_t>& micSamples, unsigned rate) : micWritten(WriteWav(mic, micSamples, rate)) {}

    // The order of declaration matters: the folder comes first, then the paths in it, then the
    // written file, then the environment naming both paths. Destruction runs backwards, so the
    // variables are restored before the folder object goes.
    TempDir dir;
    const std::string mic = dir.File("mic.wav"), spk = dir.File("spk.wav");
    const bool micWritten;
    EnvGuard env{{"HALVOX_AUDIO_BACKEND", "file"}, {"HALVOX_AUDIO_PACING", "fast"},
                 {"HALVOX_AUDIO_MIC_FILE", mic.c_str()}, {"HALVOX_AUDIO_SPK_FILE", spk.c_str()}};
};

}  // namespace PjTest
