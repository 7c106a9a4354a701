/*
 * Offers Opus to the pjmedia codec manager and manages the codec instances it asks for.
 * CreateOpusCodec sets the global hooks and, outside legacy mode, builds the factory, which
 * publishes itself in g_pCodec; OpusInitHook then registers it with an endpoint. pjmedia calls
 * back through the static Op functions, which reach the object through Self and hold m_mutex while
 * they use the codec list or the parameter cache. Loss reports take another path, through m_queue,
 * from which each codec draws those filed under its own address. CodecDestroy has to clear
 * g_pCodec before the factory is destroyed.
 */
#include "PjOpus/PjOpusCodec.h"

#include <iostream>
#include <list>
#include <map>
#include <mutex>

#include <boost/format.hpp>

#include "KtLogV2/KtLogNodeV2.h"
#include "PjOpus/PcapToWave.h"
#include "PjOpus/PjOpusCodecFactory.h"
#include "Utils/Core/ExceptionInfo.h"

namespace PjOpus {

namespace {

using KtLogV2::StdTags::Error;
using KtLogV2::StdTags::Info;

// The one current factory, set by the constructor and cleared by CodecDestroy; a second one may be
// built only after that. Null in legacy mode.
OpusCodecFactory* g_pCodec = nullptr;

constexpr unsigned c_codecsCount = 3;
pjmedia_codec_info g_codecTable[c_codecsCount];

// The three Opus rows offered to the codec manager, filled once at start.
struct InitOpusCodecTable
{
    InitOpusCodecTable()
    {
        // pj_str takes a non-const pointer and keeps it without copying, so the name has to be a
        // writable array that outlives the table.
        static char name[] = "opus";
        // Columns are payload type, clock rate and channel count.
        const unsigned rows[c_codecsCount][3] = {{106, 48000, 2}, {105, 48000, 1}, {104, 16000, 1}};
        for (unsigned i = 0; i < c_codecsCount; ++i)
            g_codecTable[i] = pjmedia_codec_info{PJMEDIA_TYPE_AUDIO, rows[i][0], pj_str(name), rows[i][1], rows[i][2]};
    }
} g_initOpusCodecTable;

// A pj_str_t need not end in a zero byte, so its length decides; a null pointer gives an empty
// text.
std::string Str(const pj_str_t& s) { return std::string(s.ptr ? s.ptr : "", s.ptr ? std::size_t(s.slen) : 0); }

// The default MaxBitrate of 40000 gives 1000 + 12 = 1012 bytes. RxFrameSize starts to clip above
// 1480, a size reached at 58720 bit/s.
unsigned RxFrameSizeUncapped(const OpusCodecConfig& c) { return unsigned(c.MaxBitrate * 25 / 1000 + 12); }
unsigned RxFrameSize(const OpusCodecConfig& c) { return std::min(RxFrameSizeUncapped(c), 1480u); }

pj_status_t OpusInitHook(pjmedia_endpt* endpt)
{
    if (OpusCodecFactory* f = g_pCodec) return f->Register(endpt);
    return PJ_SUCCESS;  // legacy: this media core has no Opus codec of its own
}


// Beside the installation, so that every program with the adapter has the entry.
int PcapToWaveEntry(const Utils::ArgStringList& args) { return PcapToWave(args, std::cout); }
const Utils::AppEntryRegistrar g_pcapToWaveEntry("PcapToWave", &PcapToWaveEntry, true);

} // namespace

// A linker takes an object out of a static library when a symbol of it is needed; a call to this
// provides one, and g_pcapToWaveEntry comes along.
void LinkPcapToWaveEntry() {}

std::string FmtpText(const pjmedia_codec_fmtp& f, const char* label)
{
    std::string s;
    for (unsigned i = 0; i < f.cnt; ++i) {
        if (i) s += "; ";
        s += Str(f.param[i].name) + " = " + Str(f.param[i].val);
    }
    return std::string(label) + ": " + (f.cnt ? s : std::string("(no params)")) + "\n";
}

// Needs both sides: the parameter must be exactly "1" and the local configuration must allow FEC.
// The first parameter of that name decides, and a missing one means off.
bool InbandFecRequested(const OpusCodecConfig& cfg, const KtLogV2::Log& log, const pjmedia_codec_fmtp& f,
                        const char* label)
{
    std::string value;
    for (unsigned i = 0; i < f.cnt; ++i)
        if (Str(f.param[i].name) == "useinbandfec") { value = Str(f.param[i].val); break; }
    const bool on = value == "1" && cfg.fec;
    log.Add(Info, "FEC for {} is {}", label, on ? "ON" : "OFF");
    return on;
}

// Gives, for example, "opus/16000 (ch = 1; pt = 104; AUDIO)".
std::string OpusCodecFactory::CodecInfoToString(const pjmedia_codec_info* info)
{
    ESS_ASSERT(info);
    return (boost::format("%s/%s (ch = %s; pt = %s; %s)") % Str(info->encoding_name) % info->clock_rate %
            info->channel_cnt % info->pt % (info->type == PJMEDIA_TYPE_AUDIO ? "AUDIO" : "UNKNOWN"))
        .str();
}

OpusCodecFactory::OpusCodecFactory(const KtLogV2::Log& parent, const OpusCodecConfig& cfg)
    : Utils::ZombieDetector("OpusCodecFactory"), m_config(cfg), m_log(parent, "Opus")
{
    ESS_ASSERT(g_pCodec == 0);
    g_pCodec = this;
    // Filled by position, so the functions must stay in the member order of
    // pjmedia_codec_factory_op. The codec manager links m_factory by address, so this object must
    // stay in place while it is registered.
    m_op = pjmedia_codec_factory_op{&OpTestAlloc, &OpDefaultAttr, &OpEnumCodecs,
                                    &OpAllocCodec, &OpDeallocCodec, &CodecDestroy};
    m_factory.factory_data = this;
    m_factory.op = &m_op;
}

OpusCodecFactory::~OpusCodecFactory()
{
    ESS_ASSERT(g_pCodec == 0);
    m_log.Add(Info, "Params cache size {}", m_cache.size());
    // Anything still queued, an overflow or a bad percentage turns the closing line into a
    // warning.
    if (m_queue.Size() == 0 && m_queue.Overflow() == 0 && m_queue.BadPerc() == 0) {
        m_log.Add(Info, "RTCP queue OK");
    } else {
        m_log.Put(Info, Utils::LocaleStringToUnicode(
                            "RTCP queue " + (boost::format("warning!! queue size %s; overflow %s; bad perc value %s") %
                                             m_queue.Size() % m_queue.Overflow() % m_queue.BadPerc()).str()),
                  true);
    }
    // The codecs hold a pointer to m_queue in their callbacks and were given m_log, so they go
    // while both members still exist, whatever the declaration order.
    m_codecs.clear();
}

OpusCodecFactory* OpusCodecFactory::Instance() { return g_pCodec; }

pj_status_t OpusCodecFactory::Register(pjmedia_endpt* endpt)
{
    ESS_ASSERT(endpt != 0);
    pjmedia_codec_mgr* pCodecMgr = pjmedia_endpt_get_codec_mgr(endpt);
    ESS_ASSERT(pCodecMgr != 0);
    const pj_status_t st = pjmedia_codec_mgr_register_factory(pCodecMgr, &m_factory);
    if (st != PJ_SUCCESS) {
        char buf[256];
        const pj_str_t desc = pj_strerror(st, buf, sizeof(buf));
        ESS_HALT(L"Opus factory registration failed: " + Utils::LocaleStringToUnicode(Str(desc)) + L" (" +
                 std::to_wstring(st) + L")");
    }
    // Shows the size in use and the one before the cap, so clipping is visible: 64000 bit/s would
    // print 1480/1612.
    m_log.Add(Info, "Codec registered; pack size by bitrate ({}/{})", RxFrameSize(m_config),
              RxFrameSizeUncapped(m_config));
    return PJ_SUCCESS;
}

OpusCodecFactory& OpusCodecFactory::Self(pjmedia_codec_factory* factory, const std::string& label)
{
    ESS_ASSERT(factory != 0);
    ESS_ASSERT(factory->factory_data != 0);
    // Also catches a callback that arrives after CodecDestroy, when g_pCodec is null.
    ESS_ASSERT(factory->factory_data == g_pCodec);
    return Self(static_cast<OpusCodecFactory*>(factory->factory_data), label);
}

// Separate from the overload above because CodecDestroy gets no factory argument and has just
// g_pCodec to offer. The liveness check comes before the first use of a member; an empty label
// skips the log line.
OpusCodecFactory& OpusCodecFactory::Self(OpusCodecFactory* p, const std::string& label)
{
    ESS_ASSERT(p != 0);
    p->AssertAlive("OpusCodec.Self");
    if (!label.empty()) p->m_log.Put(Info, Utils::LocaleStringToUnicode("Factory." + label), true);
    return *p;
}

pj_status_t OpusCodecFactory::OpTestAlloc(pjmedia_codec_factory* factory, const pjmedia_codec_info* info)
{
    ESS_ASSERT(info);
    OpusCodecFactory& f = Self(factory, "TestAlloc -> " + CodecInfoToString(info));
    std::lock_guard<std::mutex> lock(f.m_mutex);
    // Accepts the five Opus rates, more than the table offers; payload type and channel count do
    // not matter here.
    const unsigned r = info->clock_rate;
    const bool ok = info->type == PJMEDIA_TYPE_AUDIO && Str(info->encoding_name) == "opus" &&
                    (r == 8000 || r == 12000 || r == 16000 || r == 24000 || r == 48000);
    return ok ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
}

pj_status_t OpusCodecFactory::OpDefaultAttr(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                            pjmedia_codec_param* attr)
{
    ESS_ASSERT(id && attr);
    OpusCodecFactory& f = Self(factory, "DefaultAttr -> " + CodecInfoToString(id));
    std::lock_guard<std::mutex> lock(f.m_mutex);
    return Guarded(&f.m_log, "DefaultAttr", [&] {
        // Every field of the id goes into the key, so rows that differ in rate or channels alone
        // get separate entries; the 16 kHz row ends in "/104/opus/16000/1".
        const std::string key = std::to_string(int(id->type)) + "/" + std::to_string(id->pt) + "/" +
                                Str(id->encoding_name) + "/" + std::to_string(id->clock_rate) + "/" +
                                std::to_string(id->channel_cnt);
        auto i = f.m_cache.find(key);
        if (i == f.m_cache.end()) {
            pjmedia_codec_param p{};
            p.info.clock_rate = id->clock_rate;
            p.info.channel_cnt = id->channel_cnt;
            p.info.avg_bps = 20000;
            p.info.max_bps = pj_uint32_t(f.m_config.MaxBitrate);
            p.info.max_rx_frame_size = RxFrameSize(f.m_config);
            p.info.frm_ptime = 20;
            p.info.enc_ptime = 0;
            p.info.pcm_bits_per_sample = 16;
            p.info.pt = pj_uint8_t(id->pt);
            p.setting.frm_per_pkt = 1;
            p.setting.vad = 0;
            // Follows the FEC setting and must be set before FillSdpAttr, which reads it to decide
            // on "useinbandfec".
            p.setting.plc = f.m_config.fec ? 1 : 0;
            f.FillSdpAttr(p);
            // Stored only when complete. Copies handed to callers share the parameter strings,
            // since a pj_str_t holds a pointer and not the text, so the strings from m_strPool
            // must outlive them.
            i = f.m_cache.emplace(key, p).first;
        }
        *attr = i->second;
        return PJ_SUCCESS;
    });
}

// Expects clock rate, channel count and plc to be filled in. With the default options the 16 kHz
// mono row gets useinbandfec=1, maxplaybackrate=16000, sprop-maxcapturerate=16000 and
// maxaveragebitrate=32000.
void OpusCodecFactory::FillSdpAttr(pjmedia_codec_param& p)
{
    pjmedia_codec_fmtp& dec = p.setting.dec_fmtp;
    dec.cnt = 0;
    auto add = [&](const std::string& name, const std::string& value) {
        // The parameter array has a fixed size, so the check must come before the write.
        ESS_ASSERT(dec.cnt < PJMEDIA_CODEC_MAX_FMTP_CNT);
        dec.param[dec.cnt].name = m_strPool.Make(name);
        dec.param[dec.cnt].val = m_strPool.Make(value);
        ++dec.cnt;
    };
    const std::string rate = std::to_string(p.info.clock_rate);
    if (p.setting.plc) add("useinbandfec", "1");
    add("maxplaybackrate", rate);
    add("sprop-maxcapturerate", rate);
    add("maxaveragebitrate", std::to_string(m_config.EncBitrate));
    // The two-channel row states by these zeros that mono is preferred for receiving and likely to
    // be sent.
    if (p.info.channel_cnt == 2) {
        add("stereo", "0");
        add("sprop-stereo", "0");
    }
}

pj_status_t OpusCodecFactory::OpEnumCodecs(pjmedia_codec_factory* factory, unsigned* count,
                                           pjmedia_codec_info codecs[])
{
    ESS_ASSERT(count && codecs);
    OpusCodecFactory& f = Self(factory, "EnumCodecs");
    std::lock_guard<std::mutex> lock(f.m_mutex);
    const unsigned codecsCount = c_codecsCount;
    // On entry count is the capacity of the caller's array, on return the number of rows written.
    ESS_ASSERT(*count >= codecsCount);
    for (unsigned i = 0; i < codecsCount; ++i) codecs[i] = g_codecTable[i];
    *count = codecsCount;
    return PJ_SUCCESS;
}

pj_status_t OpusCodecFactory::OpAllocCodec(pjmedia_codec_factory* factory, const pjmedia_codec_info* id,
                                           pjmedia_codec** p_codec)
{
    ESS_ASSERT(id && p_codec);
    OpusCodecFactory& f = Self(factory, "AllocCodec -> " + CodecInfoToString(id));
    std::lock_guard<std::mutex> lock(f.m_mutex);
    return Guarded(&f.m_log, "AllocCodec", [&] {
        RtcpEventsQueue* q = &f.m_queue;
        // An element's address is its identity for the queue, FindLive and pjmedia, so the
        // container must not move elements when it grows or shrinks.
        f.m_codecs.emplace_back(f.m_log, &f.m_factory, f.m_config, [q](const Codec& c) { return q->Take(&c); });
        *p_codec = f.m_codecs.back().PjCodec();
        return PJ_SUCCESS;
    });
}

pj_status_t OpusCodecFactory::OpDeallocCodec(pjmedia_codec_factory* factory, pjmedia_codec* codec)
{
    ESS_ASSERT(codec);
    OpusCodecFactory& p = Self(factory, "DeallocCodec");
    std::lock_guard<std::mutex> lock(p.m_mutex);
    auto i = p.m_codecs.begin();
    for (; i != p.m_codecs.end(); ++i)
        if (i->PjCodec() == codec) break;
    ESS_ASSERT(i != p.m_codecs.end());
    // The caller has to close the codec before giving it back.
    ESS_ASSERT(i->Closed());
    return Guarded(&p.m_log, "DeallocCodec", [&] {
        // Must precede the erase: reports left under this address could otherwise go to a later
        // codec created at the same place.
        p.m_queue.RemoveAll(&*i);
        p.m_codecs.erase(i);
        return PJ_SUCCESS;
    });
}

pj_status_t OpusCodecFactory::CodecDestroy()
{
    OpusCodecFactory& f = Self(g_pCodec, "CodecDestroy");
    std::lock_guard<std::mutex> lock(f.m_mutex);
    // Drops the global pointer alone; codecs still in the list stay until the destructor. From
    // here on Instance answers null.
    g_pCodec = nullptr;
    return PJ_SUCCESS;
}

// Compares addresses without dereferencing the argument, so a pointer to a codec already gone
// simply finds nothing. The caller holds m_mutex.
Codec* OpusCodecFactory::FindLive(void* codec)
{
    for (auto& c : m_codecs)
        if (&c == codec) return &c;
    return nullptr;
}

void OpusCodecFactory::PutRtcpLoss(void* codec, int lossPercent)
{
    Codec* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        c = FindLive(codec);
    }
    // A report for a codec that is not in the list is dropped silently.
    if (c) m_queue.Put(c, lossPercent);
}

boost::optional<OpusCodecInfo> OpusCodecFactory::GetCodecInfo(void* codec)
{
    // No value means an unknown codec; otherwise the text is "NoFEC" or, at a current loss of 15,
    // "EncFec=15%".
    return ForCodec<boost::optional<OpusCodecInfo>>(codec, [](Codec* c) -> boost::optional<OpusCodecInfo> {
        if (!c) return boost::none;
        if (!c->Config().fec) return OpusCodecInfo{"NoFEC"};
        return OpusCodecInfo{(boost::format("EncFec=%s%%") % c->Tuner().CurrentLoss()).str()};
    });
}

bool OpusCodecFactory::SetEncoderBitrate(void* codec, int bitrate)
{
    return ForCodec<bool>(codec, [bitrate](Codec* c) {
        if (!c) return false;
        c->SetPendingBitrate(bitrate);
        // Says that the codec was found and handed the value, not that its encoder already runs at
        // that rate.
        return true;
    });
}

std::unique_ptr<IOpusCodec> CreateOpusCodec(const OpusCodecInitParams& params)
{
    // Both hooks are set even in legacy mode, where OpusInitHook finds no factory and reports
    // success without registering anything. For the same reason the factory has to exist before
    // the hook runs.
    g_pjmediaOpusInitHook = &OpusInitHook;
    g_pjmediaCodecExtOpHook = &Codec::GetCodecExtendedOp;
    const OpusCodecConfig cfg = OpusCodecConfig::Parse(params.options);
    // Null is the regular legacy result, not a failure, so callers must expect it.
    if (cfg.legacy) return nullptr;
    return std::make_unique<OpusCodecFactory>(params.log, cfg);
}

} // namespace PjOpus
