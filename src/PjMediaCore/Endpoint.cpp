// The endpoint, its codec manager and the port helpers.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "PjMediaCore/CodecManagerImpl.h"
#include "PjMediaCore/pjmedia_audiodev.h"

namespace {
const char* const kEndpointSender = "endpoint";

// The payload type is left out of the comparison, so a caller may pass an info whose pt it has
// changed and still find the codec. The name ignores case.
bool InfoEquals(const pjmedia_codec_info& a, const pjmedia_codec_info& b)
{
    return a.type == b.type && a.clock_rate == b.clock_rate && a.channel_cnt == b.channel_cnt &&
           pj_stricmp(&a.encoding_name, &b.encoding_name) == 0;
}

// Codec id "name[/rate[/channels]]" matching: name ignores case; a missing
// part matches anything.
bool IdMatches(const pjmedia_codec_info& info, const pj_str_t* id)
{
    // A null or empty id matches every codec, so a priority set with it reaches the whole table.
    if (!id || !id->ptr || id->slen <= 0) return true;
    std::string s(id->ptr, static_cast<size_t>(id->slen));
    std::string parts[3];
    size_t start = 0;
    // "speex/16000" gives "speex", "16000" and an empty third part, which then matches any channel
    // count. Text after a third slash is ignored.
    for (int i = 0; i < 3; ++i) {
        const size_t slash = s.find('/', start);
        parts[i] = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Lengths are compared first, so the name must match in full: "G72" does not match "G722". The
    // compare is bounded by size and needs no terminator in encoding_name.
    if (!parts[0].empty() &&
        (parts[0].size() != static_cast<size_t>(info.encoding_name.slen) ||
         strncasecmp(parts[0].c_str(), info.encoding_name.ptr, parts[0].size()) != 0))
        return false;
    // Nine digits at most keep the value at or below 999999999, which fits an unsigned, so the sum
    // cannot wrap.
    auto num = [](const std::string& t, unsigned& out) {
        if (t.empty() || t.size() > 9) return false;
        out = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + unsigned(c - '0');
        }
        return true;
    };
    unsigned v;
    // A part that is present but not a plain number fails the match instead of counting as
    // missing. v is read only after num has set it.
    if (!parts[1].empty() && (!num(parts[1], v) || v != info.clock_rate)) return false;
    if (!parts[2].empty() && (!num(parts[2], v) || v != info.channel_cnt)) return false;
    return true;
}

void Resort(pjmedia_codec_mgr* mgr)
{
    // Highest priority first. The sort is stable, so codecs of equal priority keep the order they
    // had, which for new ones is the order of registration.
    std::stable_sort(mgr->codecs, mgr->codecs + mgr->count,
                     [](const pjmedia_codec_mgr::Entry& a, const pjmedia_codec_mgr::Entry& b) { return a.prio > b.prio; });
    // Sorting copies whole entries, and each copied name pointer still refers to the slot it came
    // from. Each is pointed back at its own entry's buffer here; without this a codec would show
    // another one's name.
    for (unsigned i = 0; i < mgr->count; ++i) mgr->codecs[i].info.encoding_name.ptr = mgr->codecs[i].name;
}
}  // namespace

void pjmedia_codec_mgr::Destroy()
{
    // Every factory's destroy once, in registration order; then our own objects.
    for (pjmedia_codec_factory* f : factories)
        if (f->op && f->op->destroy) f->op->destroy();
    // With the lists emptied, a second call finds no factory to destroy and no cleanup to run.
    factories.clear();
    count = 0;
    for (auto& c : cleanups) c();
    cleanups.clear();
    families.clear();
}

pj_status_t PjMediaCore::RegisterFamily(pjmedia_endpt* endpt, const char* family,
                                        const std::function<pj_status_t(pjmedia_codec_mgr*)>& make)
{
    if (!endpt) return PJ_EINVAL;
    // A family that is already registered is refused before make runs, so its factories are not
    // built twice.
    if (endpt->mgr.families.count(family)) return PJ_EEXISTS;
    const pj_status_t st = make(&endpt->mgr);
    // The name is recorded only on success, so a family whose make failed can be tried again.
    if (st == PJ_SUCCESS) endpt->mgr.families.insert(family);
    return st;
}

extern "C" {
pj_status_t pjmedia_endpt_create(pj_pool_factory* pf, pj_ioqueue_t* ioqueue, unsigned worker_cnt,
                                 pjmedia_endpt** p_endpt)
{
    if (!pf || !p_endpt) return PJ_EINVAL;
    *p_endpt = nullptr;
    // The endpoint runs on a loop of its own with no worker or one; a caller's ioqueue or a larger
    // count is refused.
    if (ioqueue || worker_cnt > 1) return PJ_ENOTSUP;
    auto e = std::make_unique<pjmedia_endpt>();
    e->pf = pf;
    e->mgr.endpt = e.get();
    e->pool = pj_pool_create(pf, "endpt", 512, 512, nullptr);
    if (!e->pool) return PJ_ENOMEM;
    // The loop exists even with no worker, so readers and timers can be registered, but their
    // callbacks run only on a worker thread.
    e->loop = std::make_unique<pj_ioqueue_t>();
    pj_status_t st = e->loop->Init();
    if (st == PJ_SUCCESS && worker_cnt == 1) st = e->loop->Start("pjmedia-worker");
    if (st != PJ_SUCCESS) {
        e->loop.reset();
        pj_pool_release(e->pool);
        return st;
    }
    e->threads = worker_cnt;
    // Every endpoint holds the audio-device subsystem (reference-counted).
    st = pjmedia_aud_subsys_init(pf);
    // The worker may be running by now: resetting the loop stops and joins it before the pool
    // goes. pjmedia_endpt_destroy would not do here, as it also gives back the audio subsystem
    // reference that was just refused.
    if (st != PJ_SUCCESS) {
        e->loop.reset();
        pj_pool_release(e->pool);
        return st;
    }
    PJ_LOG(5, (kEndpointSender, "Media endpoint created, %u worker thread(s)", worker_cnt));
    *p_endpt = e.release();
    // The caller owns the endpoint from here on and gives it back through pjmedia_endpt_destroy.
    return PJ_SUCCESS;
}

pj_status_t pjmedia_endpt_destroy(pjmedia_endpt* endpt)
{
    if (!endpt) return PJ_EINVAL;
    pjmedia_aud_subsys_shutdown();
    // The worker is joined before the codecs go, so no loop callback can run during their
    // teardown. For the same reason this must not be called from a loop callback: the worker would
    // join itself.
    endpt->loop->Stop();
    endpt->mgr.Destroy();
    // The loop object goes after the manager, so a cleanup that still removes a reader or cancels
    // a timer finds it there.
    endpt->loop.reset();
    pj_pool_release(endpt->pool);
    PJ_LOG(5, (kEndpointSender, "Media endpoint destroyed"));
    delete endpt;
    return PJ_SUCCESS;
}

pj_pool_t* pjmedia_endpt_create_pool(pjmedia_endpt* endpt, const char* name, pj_size_t initial,
                                     pj_size_t increment)
{
    if (!endpt) return nullptr;
    // The pool comes from the factory, not from the endpoint's own pool; pjmedia_endpt_destroy
    // does not release it, so the caller has to.
    return pj_pool_create(endpt->pf, name, initial, increment, nullptr);
}

pj_pool_factory* pjmedia_endpt_get_pool_factory(pjmedia_endpt* endpt) { return endpt ? endpt->pf : nullptr; }
// The manager is a member of the endpoint, so the pointer ends with it.
pjmedia_codec_mgr* pjmedia_endpt_get_codec_mgr(pjmedia_endpt* endpt) { return endpt ? &endpt->mgr : nullptr; }
pj_ioqueue_t* pjmedia_endpt_get_ioqueue(pjmedia_endpt* endpt) { return endpt ? endpt->loop.get() : nullptr; }
unsigned pjmedia_endpt_get_thread_count(pjmedia_endpt* endpt) { return endpt ? endpt->threads : 0; }

// ---------------------------------------------------------------- codec manager
pj_status_t pjmedia_codec_mgr_register_factory(pjmedia_codec_mgr* mgr, pjmedia_codec_factory* factory)
{
    // enum_info is the one operation a factory must have; the others are tested where they are
    // used.
    if (!mgr || !factory || !factory->op || !factory->op->enum_info) return PJ_EINVAL;
    if (std::find(mgr->factories.begin(), mgr->factories.end(), factory) != mgr->factories.end()) return PJ_EEXISTS;
    pjmedia_codec_info infos[PJMEDIA_CODEC_MGR_MAX_CODECS];
    // On input n is the room in infos, on return the number of entries the factory reports.
    unsigned n = PJMEDIA_CODEC_MGR_MAX_CODECS;
    pj_status_t st = factory->op->enum_info(factory, &n, infos);
    if (st != PJ_SUCCESS) return st;
    // Checked before the sum below, which therefore cannot wrap.
    if (n > PJMEDIA_CODEC_MGR_MAX_CODECS) return PJ_ETOOMANY;
    if (mgr->count + n > PJMEDIA_CODEC_MGR_MAX_CODECS) return PJ_ETOOMANY;
    // All names are checked before the first entry is written, so a refused factory leaves the
    // table as it was. The length must stay below the buffer's size to leave room for the
    // terminator.
    for (unsigned i = 0; i < n; ++i) {
        if (!infos[i].encoding_name.ptr || infos[i].encoding_name.slen <= 0 ||
            infos[i].encoding_name.slen >= static_cast<pj_ssize_t>(sizeof(pjmedia_codec_mgr::Entry::name)))
            return PJ_EINVAL;
    }
    for (unsigned i = 0; i < n; ++i) {
        pjmedia_codec_mgr::Entry& e = mgr->codecs[mgr->count++];
        e.info = infos[i];
        // The entry keeps its own copy of the name and does not depend on the memory the factory's
        // info pointed to.
        std::memcpy(e.name, infos[i].encoding_name.ptr, static_cast<size_t>(infos[i].encoding_name.slen));
        e.name[infos[i].encoding_name.slen] = '\0';
        e.info.encoding_name.ptr = e.name;
        e.prio = PJMEDIA_CODEC_PRIO_NORMAL;
        e.factory = factory;
    }
    mgr->factories.push_back(factory);
    // The new entries were appended, so they end up behind the codecs already at normal priority
    // and ahead of those below it.
    Resort(mgr);
    return PJ_SUCCESS;
}

pj_status_t pjmedia_codec_mgr_unregister_factory(pjmedia_codec_mgr* mgr, pjmedia_codec_factory* factory)
{
    if (!mgr || !factory) return PJ_EINVAL;
    auto it = std::find(mgr->factories.begin(), mgr->factories.end(), factory);
    if (it == mgr->factories.end()) return PJ_ENOTFOUND;
    // The factory's destroy is not called, neither here nor later by Destroy, which no longer
    // finds it in the list.
    mgr->factories.erase(it);
    unsigned w = 0;
    // Compacts in place: w never passes r, so no entry is overwritten before it has been read.
    for (unsigned r = 0; r < mgr->count; ++r)
        if (mgr->codecs[r].factory != factory) mgr->codecs[w++] = mgr->codecs[r];
    mgr->count = w;
    // The order is already right after compaction, but the entries that moved down need their name
    // pointers set again.
    Resort(mgr);
    return PJ_SUCCESS;
}

pj_status_t pjmedia_codec_mgr_enum_codecs(pjmedia_codec_mgr* mgr, unsigned* count, pjmedia_codec_info info[],
                                          unsigned* prio)
{
    if (!mgr || !count || (*count && !info)) return PJ_EINVAL;
    // On input *count is the room in the arrays. A longer table is cut to it and the call still
    // succeeds. Disabled codecs are listed too, unlike in pjmedia_codec_mgr_find_codecs_by_id.
    unsigned n = std::min(*count, mgr->count);
    for (unsigned i = 0; i < n; ++i) {
        // The copy's name still points into the manager's table, so it holds only until the
        // entries are next moved.
        info[i] = mgr->codecs[i].info;
        if (prio) prio[i] = mgr->codecs[i].prio;
    }
    *count = n;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_codec_mgr_get_codec_info(pjmedia_codec_mgr* mgr, unsigned pt, const pjmedia_codec_info** inf)
{
    // Only payload types below the dynamic range are looked up, since a dynamic number does not
    // name a codec by itself.
    if (!mgr || !inf || pt >= PJMEDIA_RTP_PT_DYNAMIC) return PJ_EINVAL;
    for (unsigned i = 0; i < mgr->count; ++i) {
        // The table is sorted, so the first hit has the highest priority. The result points at a
        // table slot, which may hold another codec after the next registration, removal or
        // priority change.
        if (mgr->codecs[i].info.pt == pt && mgr->codecs[i].prio != PJMEDIA_CODEC_PRIO_DISABLED) {
            *inf = &mgr->codecs[i].info;
            return PJ_SUCCESS;
        }
    }
    return PJMEDIA_CODEC_EUNSUP;
}

pj_status_t pjmedia_codec_mgr_find_codecs_by_id(pjmedia_codec_mgr* mgr, const pj_str_t* codec_id, unsigned* count,
                                                const pjmedia_codec_info* p_info[], unsigned prio[])
{
    if (!mgr || !count || (*count && !p_info)) return PJ_EINVAL;
    unsigned found = 0;
    // Matches come out in priority order and stop at the caller's room; with *count 0 nothing is
    // looked at and the answer is PJ_ENOTFOUND.
    for (unsigned i = 0; i < mgr->count && found < *count; ++i) {
        if (mgr->codecs[i].prio == PJMEDIA_CODEC_PRIO_DISABLED) continue;
        if (!IdMatches(mgr->codecs[i].info, codec_id)) continue;
        p_info[found] = &mgr->codecs[i].info;
        if (prio) prio[found] = mgr->codecs[i].prio;
        ++found;
    }
    *count = found;
    return found ? PJ_SUCCESS : PJ_ENOTFOUND;
}

char* pjmedia_codec_info_to_id(const pjmedia_codec_info* info, char* id, unsigned max_len)
{
    if (!info || !id || max_len == 0) return id;
    const int n = std::snprintf(id, max_len, "%.*s/%u/%u", static_cast<int>(info->encoding_name.slen),
                                info->encoding_name.ptr, info->clock_rate, info->channel_cnt);
    // A cut id is never handed out: "PCMU/8000/1" has 11 characters and needs max_len 12, with
    // less the result is empty. An empty id matches every codec in the lookups, so callers should
    // check for it.
    if (n < 0 || static_cast<unsigned>(n) >= max_len) id[0] = '\0';
    return id;
}

pj_status_t pjmedia_codec_mgr_set_codec_priority(pjmedia_codec_mgr* mgr, const pj_str_t* codec_id, pj_uint8_t prio)
{
    if (!mgr) return PJ_EINVAL;
    unsigned changed = 0;
    // Disabled codecs are matched as well, which is how one is enabled again. A bare name changes
    // all its rates and channel counts.
    for (unsigned i = 0; i < mgr->count; ++i) {
        if (IdMatches(mgr->codecs[i].info, codec_id)) {
            mgr->codecs[i].prio = prio;
            ++changed;
        }
    }
    // Sorted only after the loop: moving entries during it could skip some or visit others twice.
    Resort(mgr);
    return changed ? PJ_SUCCESS : PJ_ENOTFOUND;
}

pj_status_t pjmedia_codec_mgr_get_default_param(pjmedia_codec_mgr* mgr, const pjmedia_codec_info* info,
                                                pjmedia_codec_param* param)
{
    if (!mgr || !info || !param) return PJ_EINVAL;
    for (unsigned i = 0; i < mgr->count; ++i) {
        if (InfoEquals(mgr->codecs[i].info, *info)) {
            pjmedia_codec_factory* f = mgr->codecs[i].factory;
            // Zeroed first, so fields that default_attr leaves alone read as zero.
            std::memset(param, 0, sizeof(*param));
            return f->op->default_attr ? f->op->default_attr(f, &mgr->codecs[i].info, param) : PJ_ENOTSUP;
        }
    }
    return PJMEDIA_CODEC_EUNSUP;
}

pj_status_t pjmedia_codec_mgr_alloc_codec(pjmedia_codec_mgr* mgr, const pjmedia_codec_info* info,
                                          pjmedia_codec** p_codec)
{
    if (!mgr || !info || !p_codec) return PJ_EINVAL;
    *p_codec = nullptr;
    // Factories are asked in registration order; codec priorities play no part. One without
    // test_alloc goes straight to alloc_codec, and a failed allocation passes the request to the
    // next.
    for (pjmedia_codec_factory* f : mgr->factories) {
        if (f->op->test_alloc && f->op->test_alloc(f, info) != PJ_SUCCESS) continue;
        if (!f->op->alloc_codec) continue;
        const pj_status_t st = f->op->alloc_codec(f, info, p_codec);
        if (st == PJ_SUCCESS) return PJ_SUCCESS;
    }
    // The errors of the single factories are not passed on.
    return PJMEDIA_CODEC_EUNSUP;
}

pj_status_t pjmedia_codec_mgr_dealloc_codec(pjmedia_codec_mgr* mgr, pjmedia_codec* codec)
{
    if (!mgr || !codec || !codec->factory || !codec->factory->op->dealloc_codec) return PJ_EINVAL;
    // The codec goes back to the factory recorded in it, not to one looked up in the manager.
    return codec->factory->op->dealloc_codec(codec->factory, codec);
}

// ---------------------------------------------------------------- ports
pj_status_t pjmedia_port_info_init(pjmedia_port_info* info, const pj_str_t* name, unsigned signature,
                                   unsigned clock_rate, unsigned channel_count, unsigned bits_per_sample,
                                   unsigned samples_per_frame)
{
    // samples_per_frame counts the samples of all channels together, so it has to divide evenly
    // among them.
    if (!info || clock_rate == 0 || channel_count == 0 || bits_per_sample == 0 || samples_per_frame == 0 ||
        samples_per_frame % channel_count != 0)
        return PJ_EINVAL;
    std::memset(info, 0, sizeof(*info));
    // Only pointer and length are copied; the characters must outlive the info.
    if (name) info->name = *name;
    info->signature = signature;
    info->dir = PJMEDIA_DIR_ENCODING_DECODING;
    info->fmt.id = PJMEDIA_FORMAT_L16;
    info->fmt.type = PJMEDIA_TYPE_AUDIO;
    info->fmt.detail_type = PJMEDIA_FORMAT_DETAIL_AUDIO;
    pjmedia_audio_format_detail& a = info->fmt.det.aud;
    a.clock_rate = clock_rate;
    a.channel_count = channel_count;
    a.bits_per_sample = bits_per_sample;
    // 1920 samples in stereo at 48000 Hz give 960 per channel, 20000 us. The product is taken in
    // 64 bits because 5760 samples times 1000000 no longer fit 32.
    a.frame_time_usec = static_cast<unsigned>(uint64_t(samples_per_frame) * 1000000 / channel_count / clock_rate);
    // Linear PCM has a constant rate, so average and maximum are the same: 48000 * 2 * 16 =
    // 1536000.
    a.avg_bps = a.max_bps = clock_rate * channel_count * bits_per_sample;
    return PJ_SUCCESS;
}

unsigned pjmedia_port_info_spf(const pjmedia_port_info* info)
{
    if (!info) return 0;
    const pjmedia_audio_format_detail& a = info->fmt.det.aud;
    // Rounded, so that a frame time cut to whole microseconds (44.1 kHz) still
    // gives back the exact sample count.
    const uint64_t perCh = (uint64_t(a.frame_time_usec) * a.clock_rate + 500000) / 1000000;
    return static_cast<unsigned>(perCh * a.channel_count);
}

pj_status_t pjmedia_port_destroy(pjmedia_port* port)
{
    if (!port) return PJ_EINVAL;
    // A port without on_destroy counts as destroyed, and nothing is freed here.
    if (port->on_destroy) return port->on_destroy(port);
    return PJ_SUCCESS;
}

pj_status_t pjmedia_port_get_frame(pjmedia_port* port, pjmedia_frame* frame)
{
    if (!port || !frame) return PJ_EINVAL;
    if (!port->get_frame) {
        // The type is set even on failure, so a caller that ignores the status does not take the
        // frame's old content for audio.
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        return PJ_EINVALIDOP;
    }
    return port->get_frame(port, frame);
}

pj_status_t pjmedia_port_put_frame(pjmedia_port* port, pjmedia_frame* frame)
{
    if (!port || !frame) return PJ_EINVAL;
    if (!port->put_frame) return PJ_EINVALIDOP;
    return port->put_frame(port, frame);
}
}  // extern "C"
