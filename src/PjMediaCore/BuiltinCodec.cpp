/*
 * Bridges pjmedia's C codec callbacks to C++ codec objects. RegisterBuiltinFactory hooks a factory
 * into the endpoint's manager; AllocCodec then matches a request against the factory's table and
 * creates a Holder, and COpen gives that Holder its ICodecImpl through the family's make function.
 * From then on packets go through CParse and CDecode, PCM through CEncode, and gaps through
 * CRecover, until CClose drops the object and DeallocCodec the Holder. All codec instances share
 * one operation table, filled during static initialisation. SplitFixed and Concealer are helpers
 * that the codec classes call for packet splitting and loss concealment.
 */
#include "PjMediaCore/BuiltinCodec.h"

#include <spandsp.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "PjMediaCore/CodecManagerImpl.h"

namespace PjMediaCore {
namespace {

struct BuiltinFactory;

// State behind one pjmedia_codec. It exists from AllocCodec to DeallocCodec, which is longer than
// the open period, so a codec can be closed and opened again.
struct Holder {
    // The caller's handle is the address of this member, and codec_data points back to the Holder,
    // so a Holder must stay at one address.
    pjmedia_codec codec{};
    BuiltinFactory* factory = nullptr;
    // Points into factory->descs, so that vector must not grow or be reordered while a codec is
    // live.
    const CodecDesc* desc = nullptr;
    pjmedia_codec_param param{};
    // Null before COpen succeeds and after CClose; parse, encode, decode and recover answer
    // PJ_EINVALIDOP in that state.
    std::unique_ptr<ICodecImpl> impl;
};

// One registered codec family. base and op are the C structs the manager holds pointers to, so the
// object must not move or be freed while it is registered.
struct BuiltinFactory {
    pjmedia_codec_factory base{};
    pjmedia_codec_factory_op op{};
    std::string family;
    std::vector<CodecDesc> descs;
    MakeCodec make = nullptr;
    // Owns the Holders. Each is its own heap object, so adding or erasing one leaves the other
    // codec handles valid.
    std::list<std::unique_ptr<Holder>> live;
};

BuiltinFactory* Self(pjmedia_codec_factory* f)
{
    return f ? static_cast<BuiltinFactory*>(f->factory_data) : nullptr;
}

// Matches name (ignoring case), clock rate and channel count. The payload type is not compared, so
// rows of one table must differ in one of those three; otherwise the first row wins.
const CodecDesc* FindDesc(BuiltinFactory* f, const pjmedia_codec_info* id)
{
    if (!f || !id || id->type != PJMEDIA_TYPE_AUDIO || !id->encoding_name.ptr) return nullptr;
    for (const CodecDesc& d : f->descs) {
        // Lengths are compared first because encoding_name carries a length and need not end in a
        // zero byte; this also keeps strncasecmp within both strings.
        if (static_cast<size_t>(id->encoding_name.slen) == d.name.size() &&
            strncasecmp(id->encoding_name.ptr, d.name.c_str(), d.name.size()) == 0 && id->clock_rate == d.clockRate &&
            id->channel_cnt == d.channels)
            return &d;
    }
    return nullptr;
}

pj_status_t TestAlloc(pjmedia_codec_factory* f, const pjmedia_codec_info* id)
{
    return FindDesc(Self(f), id) ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
}

// Shared by DefaultAttr and AllocCodec, so the defaults a caller is shown equal those a new Holder
// starts with. Fields not set here stay zero from the memset.
void FillParam(const CodecDesc& d, pjmedia_codec_param* p)
{
    std::memset(p, 0, sizeof(*p));
    p->info.clock_rate = d.clockRate;
    p->info.channel_cnt = d.channels;
    p->info.avg_bps = d.avgBps;
    p->info.max_bps = d.avgBps;
    p->info.max_rx_frame_size = d.maxRxFrameSize;
    p->info.frm_ptime = static_cast<pj_uint16_t>(d.ptime);
    p->info.pcm_bits_per_sample = 16;
    p->info.pt = static_cast<pj_uint8_t>(d.pt);
    p->info.fmt.type = PJMEDIA_TYPE_AUDIO;
    p->setting.frm_per_pkt = 1;
    p->setting.plc = 1;
    p->setting.vad = 0;  // codecs send continuously
}

pj_status_t DefaultAttr(pjmedia_codec_factory* f, const pjmedia_codec_info* id, pjmedia_codec_param* attr)
{
    const CodecDesc* d = FindDesc(Self(f), id);
    // An unsupported id is reported before a null attr, so PJ_EINVAL here means that the codec
    // exists but there is nowhere to write.
    if (!d || !attr) return d ? PJ_EINVAL : PJMEDIA_CODEC_EUNSUP;
    FillParam(*d, attr);
    return PJ_SUCCESS;
}

// count is the array's capacity on entry and the number written on return. With two descriptions,
// a capacity of 32 returns 2 and a capacity of 1 returns only the first row, also with PJ_SUCCESS.
pj_status_t EnumInfo(pjmedia_codec_factory* f, unsigned* count, pjmedia_codec_info codecs[])
{
    BuiltinFactory* self = Self(f);
    if (!self || !count || (*count && !codecs)) return PJ_EINVAL;
    const unsigned n = std::min<unsigned>(*count, static_cast<unsigned>(self->descs.size()));
    for (unsigned i = 0; i < n; ++i) {
        const CodecDesc& d = self->descs[i];
        std::memset(&codecs[i], 0, sizeof(codecs[i]));
        codecs[i].type = PJMEDIA_TYPE_AUDIO;
        codecs[i].pt = d.pt;
        // The name is lent, not copied: it points into the factory's table and is valid only as
        // long as the factory.
        codecs[i].encoding_name.ptr = const_cast<char*>(d.name.c_str());
        codecs[i].encoding_name.slen = static_cast<pj_ssize_t>(d.name.size());
        codecs[i].clock_rate = d.clockRate;
        codecs[i].channel_cnt = d.channels;
    }
    *count = n;
    return PJ_SUCCESS;
}

pjmedia_codec_op g_codecOp;

pj_status_t AllocCodec(pjmedia_codec_factory* f, const pjmedia_codec_info* id, pjmedia_codec** p_codec)
{
    BuiltinFactory* self = Self(f);
    const CodecDesc* d = FindDesc(self, id);
    if (!p_codec) return PJ_EINVAL;
    if (!d) return PJMEDIA_CODEC_EUNSUP;
    auto h = std::make_unique<Holder>();
    h->factory = self;
    h->desc = d;
    // H() relies on this back pointer to get from the C handle to the Holder.
    h->codec.codec_data = h.get();
    h->codec.factory = &self->base;
    h->codec.op = &g_codecOp;
    FillParam(*d, &h->param);
    *p_codec = &h->codec;
    // Moving the unique_ptr transfers ownership but not the Holder itself, so the address already
    // stored in *p_codec stays right.
    self->live.push_back(std::move(h));
    return PJ_SUCCESS;
}

// Searches by address, so a codec of another factory gives PJ_ENOTFOUND and is left alone. Erasing
// the Holder also destroys an ICodecImpl that was never closed; the handle is dead afterwards.
pj_status_t DeallocCodec(pjmedia_codec_factory* f, pjmedia_codec* codec)
{
    BuiltinFactory* self = Self(f);
    if (!self || !codec) return PJ_EINVAL;
    for (auto it = self->live.begin(); it != self->live.end(); ++it) {
        if (&(*it)->codec == codec) {
            self->live.erase(it);
            return PJ_SUCCESS;
        }
    }
    return PJ_ENOTFOUND;
}

pj_status_t FactoryDestroy(void)
{
    // The factory object itself is freed by the endpoint after every destroy ran.
    return PJ_SUCCESS;
}

Holder* H(pjmedia_codec* c) { return c ? static_cast<Holder*>(c->codec_data) : nullptr; }

pj_status_t CInit(pjmedia_codec* c, pj_pool_t*) { return H(c) ? PJ_SUCCESS : PJ_EINVAL; }

// Rate and channels must equal the table row that AllocCodec chose; the frame time may differ if
// make accepts it.
pj_status_t COpen(pjmedia_codec* c, pjmedia_codec_param* param)
{
    Holder* h = H(c);
    if (!h || !param) return PJ_EINVAL;
    if (param->info.clock_rate != h->desc->clockRate || param->info.channel_cnt != h->desc->channels)
        return PJMEDIA_CODEC_EUNSUP;
    // Zero means "use the default". The value is written into the caller's param, so the caller
    // learns the frame time in use, and make never sees zero.
    if (param->info.frm_ptime == 0) param->info.frm_ptime = static_cast<pj_uint16_t>(h->desc->ptime);
    // The new object is made before the Holder is touched, so a refused open leaves the previous
    // param and impl in place.
    auto impl = h->factory->make(*h->desc, *param);
    if (!impl) return PJMEDIA_CODEC_EUNSUP;
    h->param = *param;
    h->impl = std::move(impl);
    return PJ_SUCCESS;
}

pj_status_t CClose(pjmedia_codec* c)
{
    Holder* h = H(c);
    if (!h) return PJ_EINVAL;
    // Only the codec object goes; the Holder waits for DeallocCodec. Closing twice is harmless
    // because resetting an empty pointer does nothing.
    h->impl.reset();
    return PJ_SUCCESS;
}

pj_status_t CModify(pjmedia_codec* c, const pjmedia_codec_param* param)
{
    Holder* h = H(c);
    if (!h || !param || !h->impl) return PJ_EINVAL;
    // Only these two settings are taken over. Rate, channels and frame time are fixed when the
    // codec object is made, so changing them takes a new open.
    h->param.setting.plc = param->setting.plc;
    h->param.setting.vad = param->setting.vad;
    return PJ_SUCCESS;
}

pj_status_t CParse(pjmedia_codec* c, void* pkt, pj_size_t pkt_size, const pj_timestamp* ts, unsigned* frame_cnt,
                   pjmedia_frame frames[])
{
    Holder* h = H(c);
    if (!h || !ts || !frame_cnt || !frames || (!pkt && pkt_size)) return PJ_EINVAL;
    if (!h->impl) return PJ_EINVALIDOP;
    // frame_cnt carries the capacity in and the result out. It is zeroed before parsing, so a
    // failed call reports no frames.
    const unsigned cap = *frame_cnt;
    *frame_cnt = 0;
    if (pkt_size == 0) return PJ_SUCCESS;
    // Keeps the promise made to ICodecImpl::Parse that cap is at least 1.
    if (cap == 0) return PJMEDIA_CODEC_ETOOMANYFRAMES;
    unsigned n = 0;
    const pj_status_t st = h->impl->Parse(static_cast<const uint8_t*>(pkt), pkt_size, *ts, cap, n, frames);
    if (st != PJ_SUCCESS) return st;
    *frame_cnt = n;
    return PJ_SUCCESS;
}

pj_status_t CEncode(pjmedia_codec* c, const pjmedia_frame* input, unsigned out_size, pjmedia_frame* output)
{
    Holder* h = H(c);
    if (!h || !input || !output || (!output->buf && out_size)) return PJ_EINVAL;
    if (!h->impl) return PJ_EINVALIDOP;
    output->size = 0;
    output->bit_info = 0;
    output->timestamp = input->timestamp;
    // Silence or an empty frame is no error: the output becomes a frame of type NONE with size 0,
    // and the encoder is not called.
    if (input->type != PJMEDIA_FRAME_TYPE_AUDIO || input->size == 0) {
        output->type = PJMEDIA_FRAME_TYPE_NONE;
        return PJ_SUCCESS;
    }
    if (!input->buf || input->size % 2) return PJMEDIA_CODEC_EPCMFRMINLEN;
    const size_t samples = input->size / 2;
    // Only whole codec frames are encoded. At 160 samples a frame, 640 bytes are 320 samples and
    // pass as two frames, while 480 bytes are 240 samples and are refused.
    if (samples % h->impl->FrameSamples()) return PJMEDIA_CODEC_EPCMFRMINLEN;
    size_t outBytes = 0;
    const pj_status_t st = h->impl->Encode(static_cast<const int16_t*>(input->buf), samples,
                                           static_cast<uint8_t*>(output->buf), out_size, outBytes);
    if (st != PJ_SUCCESS) return st;
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = outBytes;
    return PJ_SUCCESS;
}

pj_status_t CDecode(pjmedia_codec* c, const pjmedia_frame* input, unsigned out_size, pjmedia_frame* output)
{
    Holder* h = H(c);
    if (!h || !input || !output || !output->buf) return PJ_EINVAL;
    if (!h->impl) return PJ_EINVALIDOP;
    if (!input->buf || input->size == 0) return PJMEDIA_CODEC_EFRMINLEN;
    size_t samples = 0;
    // The codec objects count 16-bit samples, pjmedia counts bytes: out_size is halved on the way
    // in and the result doubled below.
    const pj_status_t st = h->impl->Decode(static_cast<const uint8_t*>(input->buf), input->size, input->bit_info,
                                           static_cast<int16_t*>(output->buf), out_size / 2, samples);
    if (st != PJ_SUCCESS) return st;
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = samples * 2;
    output->timestamp = input->timestamp;
    return PJ_SUCCESS;
}

pj_status_t CRecover(pjmedia_codec* c, unsigned out_size, pjmedia_frame* output)
{
    Holder* h = H(c);
    if (!h || !output || !output->buf) return PJ_EINVAL;
    if (!h->impl) return PJ_EINVALIDOP;
    size_t samples = 0;
    // Makes one lost frame at most. There is no input frame to copy a timestamp from, so
    // output->timestamp is left as the caller set it.
    const pj_status_t st = h->impl->Recover(static_cast<int16_t*>(output->buf), out_size / 2, samples);
    if (st != PJ_SUCCESS) return st;
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = samples * 2;
    return PJ_SUCCESS;
}

// Its constructor fills g_codecOp during static initialisation. g_opInit must stay below
// g_codecOp, as objects in one source file are initialised in order of definition.
struct OpInit {
    OpInit()
    {
        g_codecOp.init = &CInit;
        g_codecOp.open = &COpen;
        g_codecOp.close = &CClose;
        g_codecOp.modify = &CModify;
        g_codecOp.parse = &CParse;
        g_codecOp.encode = &CEncode;
        g_codecOp.decode = &CDecode;
        g_codecOp.recover = &CRecover;
    }
} g_opInit;

}  // namespace

pj_status_t SplitFixed(const uint8_t* pkt, size_t size, const pj_timestamp& ts, unsigned cap, unsigned& count,
                       pjmedia_frame* frames, size_t frameBytes, uint32_t tsStep, bool allowPartial)
{
    count = 0;
    if (frameBytes == 0) return PJ_EINVAL;
    const size_t whole = size / frameBytes;
    const size_t rest = size % frameBytes;
    if (rest && !allowPartial) return PJMEDIA_CODEC_EFRMINLEN;
    // With 160-byte frames, a 200-byte packet gives whole = 1 and rest = 40, so n = 2: frames of
    // 160 and 40 bytes whose timestamps are tsStep apart. An empty packet gives n = 0 and
    // succeeds.
    const size_t n = whole + (rest ? 1 : 0);
    // Checked before anything is written, so a packet with too many frames is refused whole rather
    // than cut.
    if (n > cap) return PJMEDIA_CODEC_ETOOMANYFRAMES;
    for (size_t i = 0; i < n; ++i) {
        pjmedia_frame& f = frames[i];
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        // Frames point into the packet and copy nothing, so the packet buffer must outlive them.
        // The const_cast is needed because pjmedia_frame::buf is not const.
        f.buf = const_cast<uint8_t*>(pkt + i * frameBytes);
        f.size = (i < whole) ? frameBytes : rest;
        f.timestamp.u64 = ts.u64 + uint64_t(i) * tsStep;
        f.bit_info = 0;
    }
    count = static_cast<unsigned>(n);
    return PJ_SUCCESS;
}

// At least one channel is kept because Good, Fill and Recover divide by m_channels or index
// m_states[0]. A state that could not be allocated stays as null: Good then skips that channel and
// Fill writes silence for it.
Concealer::Concealer(unsigned channels) : m_channels(channels ? channels : 1)
{
    for (unsigned i = 0; i < m_channels; ++i) m_states.push_back(plc_init(nullptr));
}

Concealer::~Concealer()
{
    for (void* s : m_states)
        if (s) plc_free(static_cast<plc_state_t*>(s));
}

// Lets each channel's state learn from good audio, which Fill later extends over a gap; a codec
// must therefore call it after each successful decode.
void Concealer::Good(int16_t* pcm, size_t samples)
{
    if (m_channels == 1) {
        if (m_states[0]) plc_rx(static_cast<plc_state_t*>(m_states[0]), pcm, static_cast<int>(samples));
        return;
    }
    const size_t per = samples / m_channels;
    m_tmp.resize(per);
    for (unsigned c = 0; c < m_channels; ++c) {
        // spandsp's PLC handles one channel, so interleaved audio is picked apart. In stereo,
        // channel 1 takes pcm[1], pcm[3], pcm[5] and so on.
        for (size_t i = 0; i < per; ++i) m_tmp[i] = pcm[i * m_channels + c];
        if (m_states[c]) plc_rx(static_cast<plc_state_t*>(m_states[c]), m_tmp.data(), static_cast<int>(per));
    }
}

void Concealer::Fill(int16_t* pcm, size_t samples)
{
    if (m_channels == 1) {
        if (m_states[0]) plc_fillin(static_cast<plc_state_t*>(m_states[0]), pcm, static_cast<int>(samples));
        else std::memset(pcm, 0, samples * 2);
        return;
    }
    const size_t per = samples / m_channels;
    m_tmp.resize(per);
    for (unsigned c = 0; c < m_channels; ++c) {
        if (m_states[c]) plc_fillin(static_cast<plc_state_t*>(m_states[c]), m_tmp.data(), static_cast<int>(per));
        else std::fill(m_tmp.begin(), m_tmp.end(), 0);
        for (size_t i = 0; i < per; ++i) pcm[i * m_channels + c] = m_tmp[i];
    }
}

pj_status_t Concealer::Recover(int16_t* pcm, size_t pcmCap, size_t frameSamples, size_t& samples)
{
    samples = pcmCap < frameSamples ? pcmCap : frameSamples;
    // Drops an incomplete channel group. With pcmCap 161, frameSamples 320 and two channels, 161
    // becomes 160, that is 80 samples per channel.
    samples -= samples % m_channels;
    Fill(pcm, samples);
    return PJ_SUCCESS;
}

pj_status_t RegisterBuiltinFactory(pjmedia_endpt* endpt, const char* family, std::vector<CodecDesc> descs,
                                   MakeCodec make)
{
    return RegisterFamily(endpt, family, [&](pjmedia_codec_mgr* mgr) -> pj_status_t {
        auto f = std::make_unique<BuiltinFactory>();
        f->family = family;
        f->descs = std::move(descs);
        f->make = make;
        f->op.test_alloc = &TestAlloc;
        f->op.default_attr = &DefaultAttr;
        f->op.enum_info = &EnumInfo;
        f->op.alloc_codec = &AllocCodec;
        f->op.dealloc_codec = &DeallocCodec;
        f->op.destroy = &FactoryDestroy;
        // Self() gets back from the C struct to this object through factory_data, so it must be
        // set before registration makes the callbacks reachable.
        f->base.factory_data = f.get();
        f->base.op = &f->op;
        const pj_status_t st = pjmedia_codec_mgr_register_factory(mgr, &f->base);
        if (st != PJ_SUCCESS) return st;
        // Ownership moves from the unique_ptr to the manager's cleanup list only after
        // registration succeeded; on failure the unique_ptr frees the factory. This is why
        // FactoryDestroy deletes nothing.
        BuiltinFactory* raw = f.release();
        mgr->cleanups.push_back([raw] { delete raw; });
        return PJ_SUCCESS;
    });
}

}  // namespace PjMediaCore
