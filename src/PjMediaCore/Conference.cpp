// The conference bridge: slots, directed connections, the tick that mixes,
// and per-port resampling and re-framing.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PjMediaCore/AudioDevBackend.h"
#include "PjMediaCore/pjmedia_conf.h"

namespace {
const char* const kMasterName = "Master/sound";
constexpr unsigned kCaptureFrames = 8;  // frames of microphone the master port holds at most
constexpr unsigned kMaxRate = 192000;
constexpr unsigned kMaxChannels = 8;

int16_t Saturate(int32_t v)
{
    return int16_t(std::clamp<int32_t>(v, -32768, 32767));
}

struct Slot {
    std::string name;
    pjmedia_port* port = nullptr;  // null for slot 0
    unsigned rate = 0;
    unsigned spf = 0;     // the port's frame length per channel
    unsigned ch = 1;      // the port's channels: more than one are mixed down and copied up
    bool direct = false;  // mono, same rate and frame length as the bridge
    int rxAdj = 0;
    std::vector<unsigned> sources;  // the slots this one hears
    unsigned listeners = 0;         // the slots that hear this one
    bool rxOff = false;             // the port is not read

    // This tick's signal from the slot into the bridge (bridge rate).
    std::vector<int16_t> rxFrame;
    bool rxAudio = false;

    // Re-framing; unused when direct.
    std::unique_ptr<PjMediaCore::Resampler> rxRes, txRes;  // null when the rates match
    PjMediaCore::SampleFifo rxFifo, txFifo;
    std::vector<int16_t> portBuf;  // one port frame (one channel)
    std::vector<int16_t> chBuf;    // one port frame of all channels, interleaved; ch > 1 only
    std::vector<int16_t> rxConv;   // one port frame converted to the bridge rate
    std::vector<int16_t> txConv;   // one tick converted to the port rate
    unsigned txRem = 0;            // silence owed below one port sample (bridge-rate units)
    uint64_t txSkip = 0;           // time the device skipped, for the next frame put (bridge-rate samples)
};
}  // namespace

// Frames read and dropped at most for time a device skipped (5 s of 10 ms frames).
constexpr uint64_t kMostSkippedReads = 500;

struct pjmedia_conf {
    unsigned maxSlots = 0;
    unsigned rate = 0;
    unsigned spf = 0;
    pjmedia_port master{};

    std::mutex mutex;  // serialises the tick with every change; the tick calls ports under it
    std::vector<std::unique_ptr<Slot>> slots;  // index = slot number; guarded by mutex
    PjMediaCore::SampleFifo capture;           // frames put to the master port; guarded
    bool captureSeen = false;                  // guarded
    std::vector<int32_t> acc;                  // tick only
    std::vector<int32_t> total;                // tick only: the sum of every frame with a signal
    bool totalReady = false;                   // tick only
    std::vector<int16_t> mix;                  // tick only
    std::vector<unsigned> audible;             // tick only: slots with a signal that someone hears
    std::vector<unsigned> picked;              // tick only: one sink's slots to add or subtract
    std::vector<uint32_t> mark;                // tick only: == markStamp for the current sink's sources
    uint32_t markStamp = 0;                    // tick only
    std::vector<int16_t> zeros;                // one silent tick
    std::atomic<std::thread::id> tickThread{};

    bool InTick() const { return tickThread.load() == std::this_thread::get_id(); }

    void ReadPort(Slot& s)
    {
        const size_t n = spf;
        if (s.direct) {
            pjmedia_frame f{};
            f.type = PJMEDIA_FRAME_TYPE_NONE;
            f.buf = s.rxFrame.data();
            f.size = n * sizeof(int16_t);
            const pj_status_t st = pjmedia_port_get_frame(s.port, &f);
            s.rxAudio = st == PJ_SUCCESS && f.type == PJMEDIA_FRAME_TYPE_AUDIO;
            if (s.rxAudio && f.size < n * sizeof(int16_t))
                std::memset(reinterpret_cast<char*>(s.rxFrame.data()) + f.size, 0, n * sizeof(int16_t) - f.size);
            return;
        }
        // Whole port frames until one tick is there; bounded against a
        // resampler that would give nothing.
        for (int guard = 0; s.rxFifo.Size() < n && guard < 64; ++guard) {
            pjmedia_frame f{};
            f.type = PJMEDIA_FRAME_TYPE_NONE;
            int16_t* const raw = s.ch > 1 ? s.chBuf.data() : s.portBuf.data();
            const size_t full = size_t(s.spf) * s.ch * sizeof(int16_t);
            f.buf = raw;
            f.size = full;
            const pj_status_t st = pjmedia_port_get_frame(s.port, &f);
            const bool audio = st == PJ_SUCCESS && f.type == PJMEDIA_FRAME_TYPE_AUDIO;
            if (!audio) std::memset(raw, 0, full);
            else if (f.size < full) std::memset(reinterpret_cast<char*>(raw) + f.size, 0, full - f.size);
            if (s.ch > 1) DownMix(s);
            if (s.rxRes) {
                const size_t got = s.rxRes->Process(s.portBuf.data(), s.spf, s.rxConv.data(), s.rxConv.size());
                s.rxFifo.Push(s.rxConv.data(), got, audio);
            } else {
                s.rxFifo.Push(s.portBuf.data(), s.spf, audio);
            }
        }
        if (s.rxFifo.Size() < n) {
            std::memset(s.rxFrame.data(), 0, n * sizeof(int16_t));
            s.rxAudio = false;
            return;
        }
        s.rxAudio = s.rxFifo.Pop(s.rxFrame.data(), n);
    }

    // Time the device skipped: what the slot would have been read for it is read and
    // dropped (a jitter buffer's backlog of that time, a player's), so that it plays on
    // from now rather than that much late. At most a few seconds of frames.
    void SkipReads(Slot& s, uint64_t skipped)
    {
        if (s.listeners == 0 || s.rxOff || !s.port->get_frame) return;
        const uint64_t frames = std::min<uint64_t>(skipped * s.rate / rate / s.spf, kMostSkippedReads);
        int16_t* const raw = s.direct ? s.rxFrame.data() : s.ch > 1 ? s.chBuf.data() : s.portBuf.data();
        for (uint64_t i = 0; i < frames; ++i) {
            pjmedia_frame f{};
            f.type = PJMEDIA_FRAME_TYPE_NONE;
            f.buf = raw;
            f.size = size_t(s.spf) * s.ch * sizeof(int16_t);
            pjmedia_port_get_frame(s.port, &f);
        }
    }

    // The time skipped before the next frame put to the slot, in the port's samples.
    uint32_t TakeSkip(Slot& s)
    {
        const uint64_t n = s.txSkip * s.rate / rate;
        s.txSkip = 0;
        return uint32_t(std::min<uint64_t>(n, UINT32_MAX));
    }

    // audio null: this tick the slot hears nothing.
    void WritePort(Slot& s, const int16_t* audio)
    {
        if (!s.port->put_frame) return;
        if (s.direct) {
            pjmedia_frame f{};
            f.bit_info = TakeSkip(s);
            if (audio) {
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = const_cast<int16_t*>(audio);
                f.size = spf * sizeof(int16_t);
            } else {
                f.type = PJMEDIA_FRAME_TYPE_NONE;
            }
            pjmedia_port_put_frame(s.port, &f);
            return;
        }
        const int16_t* in = audio ? audio : zeros.data();
        if (s.txRes && !audio) {
            // Hears nothing: the tick's length in silence at the port's rate, not resampled.
            const uint64_t scaled = uint64_t(spf) * s.rate + s.txRem;
            s.txFifo.Push(nullptr, size_t(scaled / rate), false);
            s.txRem = unsigned(scaled % rate);
        } else if (s.txRes) {
            const size_t got = s.txRes->Process(in, spf, s.txConv.data(), s.txConv.size());
            s.txFifo.Push(s.txConv.data(), got, audio != nullptr);
        } else {
            s.txFifo.Push(in, spf, audio != nullptr);
        }
        while (s.txFifo.Size() >= s.spf) {
            const bool any = s.txFifo.Pop(s.portBuf.data(), s.spf);
            pjmedia_frame f{};
            f.bit_info = TakeSkip(s);
            if (any) {
                if (s.ch > 1) UpMix(s);
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = s.ch > 1 ? s.chBuf.data() : s.portBuf.data();
                f.size = size_t(s.spf) * s.ch * sizeof(int16_t);
            } else {
                f.type = PJMEDIA_FRAME_TYPE_NONE;
            }
            pjmedia_port_put_frame(s.port, &f);
        }
    }

    // The channels' mean into the one-channel frame, and that frame into every channel.
    static void DownMix(Slot& s)
    {
        for (size_t i = 0; i < s.spf; ++i) {
            int32_t sum = 0;
            for (unsigned c = 0; c < s.ch; ++c) sum += s.chBuf[i * s.ch + c];
            s.portBuf[i] = int16_t(sum / int32_t(s.ch));
        }
    }
    static void UpMix(Slot& s)
    {
        for (size_t i = 0; i < s.spf; ++i)
            for (unsigned c = 0; c < s.ch; ++c) s.chBuf[i * s.ch + c] = s.portBuf[i];
    }

    static void ApplyLevel(Slot& s, size_t n)
    {
        if (!s.rxAudio || s.rxAdj == 0) return;
        const int64_t factor = int64_t(s.rxAdj) + 128;
        for (size_t i = 0; i < n; ++i)
            s.rxFrame[i] = int16_t(std::clamp<int64_t>(int64_t(s.rxFrame[i]) * factor / 128, -32768, 32767));
    }

    // Sums the frames of the listed slots into acc (add) or out of it (subtract).
    void Accumulate(const unsigned* list, size_t count, bool add)
    {
        // Locals, so that the compiler sees no aliasing and vectorises.
        const size_t n = spf;
        int32_t* const a = acc.data();
        for (size_t k = 0; k < count; ++k) {
            const int16_t* const r = slots[list[k]]->rxFrame.data();
            if (add) for (size_t i = 0; i < n; ++i) a[i] += r[i];
            else for (size_t i = 0; i < n; ++i) a[i] -= r[i];
        }
    }

    // The saturated sum of a sink's sources with a signal this tick; null when the
    // sink has no sources (it hears nothing), silence when none of them has a signal.
    // A sink that hears most of the bridge takes this tick's total and subtracts the
    // few frames it does not hear (its own, in a full mesh), so a tick costs about
    // one addition per frame with a signal and one per sink, not one per connection.
    const int16_t* Mix(const Slot& sink)
    {
        if (sink.sources.empty()) return nullptr;
        if (++markStamp == 0) {  // wrapped: no stale mark may equal a new stamp
            std::fill(mark.begin(), mark.end(), 0);
            markStamp = 1;
        }
        const uint32_t stamp = markStamp;
        size_t heard = 0;
        for (unsigned src : sink.sources) {
            mark[src] = stamp;
            if (slots[src]->rxAudio) picked[heard++] = src;
        }
        if (heard == 0) return zeros.data();
        if (heard == 1) return slots[picked[0]]->rxFrame.data();  // in range already
        const size_t unheard = audible.size() - heard;
        const size_t n = spf;
        if (unheard + 1 < heard) {
            if (!totalReady) {
                std::fill(total.begin(), total.end(), 0);
                std::swap(acc, total);
                Accumulate(audible.data(), audible.size(), true);
                std::swap(acc, total);
                totalReady = true;
            }
            size_t k = 0;
            for (unsigned src : audible)
                if (mark[src] != stamp) picked[k++] = src;
            std::copy(total.begin(), total.end(), acc.begin());
            Accumulate(picked.data(), k, false);
        } else {
            std::fill(acc.begin(), acc.end(), 0);
            Accumulate(picked.data(), heard, true);
        }
        const int32_t* const a = acc.data();
        int16_t* const m = mix.data();
        for (size_t i = 0; i < n; ++i) m[i] = Saturate(a[i]);
        return m;
    }

    // One tick; out receives what slot 0 hears. Returns whether the capture
    // side underflowed (logged by the caller, outside the lock).
    bool Tick(pjmedia_frame* out, unsigned& bufCnt)
    {
        std::lock_guard<std::mutex> lock(mutex);
        tickThread.store(std::this_thread::get_id());
        bool underflow = false;
        Slot& master = *slots[0];
        // Slot 0's signal: one frame of what was captured, every tick, so
        // that the buffer stays level whether or not anyone listens.
        if (capture.Size() >= spf) {
            master.rxAudio = capture.Pop(master.rxFrame.data(), spf);
        } else {
            master.rxAudio = false;
            underflow = captureSeen;
            bufCnt = unsigned(capture.Size() / spf);
        }
        ApplyLevel(master, spf);
        // Time the device skipped before this tick goes on to every slot (pjmedia_base.h).
        if (out->bit_info > 0)
            for (size_t i = 1; i < slots.size(); ++i)
                if (slots[i]) {
                    slots[i]->txSkip += out->bit_info;
                    SkipReads(*slots[i], out->bit_info);
                }
        audible.clear();  // reserved at creation
        totalReady = false;
        if (master.rxAudio && master.listeners > 0) audible.push_back(0);
        for (size_t i = 1; i < slots.size(); ++i) {
            Slot* s = slots[i].get();
            if (!s) continue;
            s->rxAudio = false;
            if (s->listeners == 0 || s->rxOff) continue;
            ReadPort(*s);
            ApplyLevel(*s, spf);
            if (s->rxAudio) audible.push_back(unsigned(i));
        }
        for (size_t i = 1; i < slots.size(); ++i) {
            Slot* s = slots[i].get();
            if (!s) continue;
            WritePort(*s, Mix(*s));
        }
        if (const int16_t* heard = Mix(master)) {
            std::memcpy(out->buf, heard, spf * sizeof(int16_t));
            out->type = PJMEDIA_FRAME_TYPE_AUDIO;
        } else {
            std::memset(out->buf, 0, spf * sizeof(int16_t));
            out->type = PJMEDIA_FRAME_TYPE_NONE;
        }
        out->size = spf * sizeof(int16_t);
        tickThread.store(std::thread::id());
        return underflow;
    }
};

namespace {
pjmedia_conf* ConfOf(pjmedia_port* p)
{
    return static_cast<pjmedia_conf*>(p->port_data.pdata);
}

pj_status_t MasterGetFrame(pjmedia_port* p, pjmedia_frame* frame)
{
    pjmedia_conf* conf = ConfOf(p);
    if (!frame->buf || frame->size < conf->spf * sizeof(int16_t)) {
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        return PJ_EINVAL;
    }
    if (conf->InTick()) return PJ_EINVALIDOP;
    unsigned bufCnt = 0;
    if (conf->Tick(frame, bufCnt))
        PJ_LOG(5, (kMasterName, "Underflow, buf_cnt=%u, will generate 1 frame", bufCnt));
    return PJ_SUCCESS;
}

pj_status_t MasterPutFrame(pjmedia_port* p, pjmedia_frame* frame)
{
    pjmedia_conf* conf = ConfOf(p);
    const size_t bytes = conf->spf * sizeof(int16_t);
    const bool audio = frame->type == PJMEDIA_FRAME_TYPE_AUDIO;
    if (audio && (!frame->buf || frame->size != bytes)) return PJ_EINVAL;
    if (conf->InTick()) return PJ_EINVALIDOP;
    std::lock_guard<std::mutex> lock(conf->mutex);
    conf->captureSeen = true;
    conf->capture.Push(audio ? static_cast<const int16_t*>(frame->buf) : conf->zeros.data(), conf->spf, audio);
    return PJ_SUCCESS;
}

bool ValidSlot(pjmedia_conf* conf, unsigned slot)
{
    return slot < conf->slots.size() && conf->slots[slot];
}
}  // namespace

extern "C" {
pj_status_t pjmedia_conf_create(pj_pool_t*, unsigned max_slots, unsigned sampling_rate, unsigned channel_count,
                                unsigned samples_per_frame, unsigned bits_per_sample, unsigned,
                                pjmedia_conf** p_conf)
{
    if (!p_conf) return PJ_EINVAL;
    *p_conf = nullptr;
    if (max_slots == 0 || sampling_rate == 0 || samples_per_frame == 0 || channel_count == 0 || bits_per_sample == 0)
        return PJ_EINVAL;
    if (channel_count != 1 || bits_per_sample != 16) return PJ_ENOTSUP;
    if (sampling_rate > kMaxRate || samples_per_frame > sampling_rate) return PJ_EINVAL;
    auto conf = std::make_unique<pjmedia_conf>();
    conf->maxSlots = max_slots;
    conf->rate = sampling_rate;
    conf->spf = samples_per_frame;
    pj_str_t name = pj_str(const_cast<char*>(kMasterName));
    pjmedia_port_info_init(&conf->master.info, &name, 0x434F4E46 /* CONF */, sampling_rate, 1, 16, samples_per_frame);
    conf->master.port_data.pdata = conf.get();
    conf->master.get_frame = MasterGetFrame;
    conf->master.put_frame = MasterPutFrame;
    conf->capture = PjMediaCore::SampleFifo(size_t(samples_per_frame) * kCaptureFrames);
    conf->acc.resize(samples_per_frame);
    conf->total.resize(samples_per_frame);
    conf->mix.resize(samples_per_frame);
    conf->audible.reserve(max_slots);
    conf->picked.resize(max_slots);
    conf->mark.assign(max_slots, 0);
    conf->zeros.assign(samples_per_frame, 0);
    conf->slots.resize(max_slots);
    auto master = std::make_unique<Slot>();
    master->name = kMasterName;
    master->rate = sampling_rate;
    master->spf = samples_per_frame;
    master->direct = true;
    master->rxFrame.assign(samples_per_frame, 0);
    conf->slots[0] = std::move(master);
    *p_conf = conf.release();
    return PJ_SUCCESS;
}

pj_status_t pjmedia_conf_destroy(pjmedia_conf* conf)
{
    if (!conf) return PJ_EINVAL;
    if (conf->InTick()) return PJ_EINVALIDOP;
    {
        // Waits for a tick still running on the clocking thread.
        std::lock_guard<std::mutex> lock(conf->mutex);
        conf->slots.clear();
    }
    delete conf;
    return PJ_SUCCESS;
}

pjmedia_port* pjmedia_conf_get_master_port(pjmedia_conf* conf)
{
    return conf ? &conf->master : nullptr;
}

pj_status_t pjmedia_conf_add_port(pjmedia_conf* conf, pj_pool_t*, pjmedia_port* strm_port, const pj_str_t* name,
                                  unsigned* p_slot)
{
    if (!conf || !strm_port || !p_slot) return PJ_EINVAL;
    if (conf->InTick()) return PJ_EINVALIDOP;
    const pjmedia_port_info& info = strm_port->info;
    const unsigned rate = PJMEDIA_PIA_SRATE(&info);
    const unsigned ch = PJMEDIA_PIA_CCNT(&info);
    // A stereo stream (Opus's "opus/48000/2") joins the mono bridge mixed down.
    if (ch == 0 || ch > kMaxChannels || PJMEDIA_PIA_SPF(&info) % ch != 0) return PJMEDIA_EBADFMT;
    const unsigned spf = PJMEDIA_PIA_SPF(&info) / ch;
    if (PJMEDIA_PIA_BITS(&info) != 16 || rate == 0 || rate > kMaxRate || spf == 0 || spf > rate)
        return PJMEDIA_EBADFMT;

    // Everything that allocates happens before the lock.
    auto s = std::make_unique<Slot>();
    const pj_str_t* n = (name && name->ptr && name->slen > 0) ? name : &info.name;
    if (n->ptr && n->slen > 0) s->name.assign(n->ptr, size_t(n->slen));
    s->port = strm_port;
    s->rate = rate;
    s->spf = spf;
    s->ch = ch;
    s->direct = ch == 1 && rate == conf->rate && spf == conf->spf;
    s->rxFrame.assign(conf->spf, 0);
    s->sources.reserve(conf->maxSlots);
    if (!s->direct) {
        s->portBuf.assign(spf, 0);
        if (ch > 1) s->chBuf.assign(size_t(spf) * ch, 0);
        if (rate != conf->rate) {
            s->rxRes = std::make_unique<PjMediaCore::Resampler>(rate, conf->rate, SPEEX_RESAMPLER_QUALITY_VOIP);
            s->txRes = std::make_unique<PjMediaCore::Resampler>(conf->rate, rate, SPEEX_RESAMPLER_QUALITY_VOIP);
            if (!s->rxRes->Valid() || !s->txRes->Valid()) return PJMEDIA_EBADFMT;
            s->rxConv.assign(s->rxRes->MaxOut(spf), 0);
            s->txConv.assign(s->txRes->MaxOut(conf->spf), 0);
        }
        const size_t rxIn = s->rxRes ? s->rxConv.size() : spf;
        const size_t txIn = s->txRes ? s->txConv.size() : conf->spf;
        s->rxFifo = PjMediaCore::SampleFifo(2 * (conf->spf + rxIn) + 16);
        s->txFifo = PjMediaCore::SampleFifo(2 * (spf + txIn) + 16);
    }

    std::lock_guard<std::mutex> lock(conf->mutex);
    for (unsigned i = 1; i < conf->slots.size(); ++i) {
        if (!conf->slots[i]) {
            conf->slots[i] = std::move(s);
            *p_slot = i;
            return PJ_SUCCESS;
        }
    }
    return PJ_ETOOMANY;
}

pj_status_t pjmedia_conf_connect_port(pjmedia_conf* conf, unsigned src_slot, unsigned sink_slot, int adj_level)
{
    if (!conf) return PJ_EINVAL;
    if (adj_level < -128) return PJ_EINVAL;
    if (adj_level != 0) return PJ_ENOTSUP;
    if (conf->InTick()) return PJ_EINVALIDOP;
    std::lock_guard<std::mutex> lock(conf->mutex);
    if (!ValidSlot(conf, src_slot) || !ValidSlot(conf, sink_slot)) return PJ_EINVAL;
    std::vector<unsigned>& sources = conf->slots[sink_slot]->sources;
    if (std::find(sources.begin(), sources.end(), src_slot) != sources.end()) return PJ_SUCCESS;
    sources.push_back(src_slot);  // reserved at add: no allocation under the lock
    ++conf->slots[src_slot]->listeners;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_conf_remove_port(pjmedia_conf* conf, unsigned slot)
{
    if (!conf) return PJ_EINVAL;
    if (conf->InTick()) return PJ_EINVALIDOP;
    std::unique_ptr<Slot> gone;
    {
        std::lock_guard<std::mutex> lock(conf->mutex);
        if (slot == 0 || !ValidSlot(conf, slot)) return PJ_EINVAL;
        for (unsigned src : conf->slots[slot]->sources) --conf->slots[src]->listeners;
        for (auto& other : conf->slots) {
            if (!other) continue;
            auto& v = other->sources;
            const auto it = std::find(v.begin(), v.end(), slot);
            if (it != v.end()) v.erase(it);
        }
        gone = std::move(conf->slots[slot]);
    }
    // Freed outside the lock; the tick can no longer reach the port.
    return PJ_SUCCESS;
}

pj_status_t pjmedia_conf_configure_port(pjmedia_conf* conf, unsigned slot, pjmedia_port_op tx, pjmedia_port_op rx)
{
    if (!conf) return PJ_EINVAL;
    if (tx != PJMEDIA_PORT_NO_CHANGE || rx == PJMEDIA_PORT_MUTE) return PJ_ENOTSUP;
    if (rx != PJMEDIA_PORT_NO_CHANGE && rx != PJMEDIA_PORT_DISABLE && rx != PJMEDIA_PORT_ENABLE) return PJ_EINVAL;
    if (conf->InTick()) return PJ_EINVALIDOP;
    std::lock_guard<std::mutex> lock(conf->mutex);
    if (slot == 0 || !ValidSlot(conf, slot)) return PJ_EINVAL;
    if (rx != PJMEDIA_PORT_NO_CHANGE) conf->slots[slot]->rxOff = rx == PJMEDIA_PORT_DISABLE;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_conf_adjust_rx_level(pjmedia_conf* conf, unsigned slot, int adj_level)
{
    if (!conf || adj_level < -128) return PJ_EINVAL;
    if (conf->InTick()) return PJ_EINVALIDOP;
    std::lock_guard<std::mutex> lock(conf->mutex);
    if (!ValidSlot(conf, slot)) return PJ_EINVAL;
    conf->slots[slot]->rxAdj = adj_level;
    return PJ_SUCCESS;
}
}  // extern "C"
