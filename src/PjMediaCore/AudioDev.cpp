// The audio-device subsystem: drivers in registration order, global indices,
// defaults, streams; the user-agent level enumeration.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "PjMediaCore/AudioDevBackend.h"
#include "PjMediaCore/pjsua.h"

namespace {
const char* const kSender = "audiodev";

// One registered driver. The create function is its identity for duplicate checks and
// unregistering. devCount is a stored count from which global indices are computed: drivers with 2
// and 3 devices own the indices 0 to 1 and 2 to 4.
struct Driver {
    pjmedia_aud_dev_factory_create_func_ptr create;
    pjmedia_aud_dev_factory* f;
    unsigned devCount;
};

// The registry is never destroyed: an endpoint that outlives main (a static
// one) must still find it, and its drivers stay reachable.
struct Registry {
    std::mutex mutex;  // guards the rest; factories and streams are called without it
    // Init calls minus shutdown calls; only the first init and the last shutdown do the work. Zero
    // means the subsystem isn't running.
    int initCount = 0;
    pj_pool_factory* pf = nullptr;
    std::vector<Driver> drivers;
    // Which driver made each stream, needed to turn the stream's driver-local indices into global
    // ones. The map doesn't own the streams.
    std::map<pjmedia_aud_stream*, pjmedia_aud_dev_factory*> streams;
};
Registry& Reg()
{
    // Built on first use, so calls from static constructors before main find it too; C++ makes
    // this initialisation thread-safe.
    static Registry* const g_registry = new Registry;
    return *g_registry;
}

unsigned CountOf(pjmedia_aud_dev_factory* f)
{
    return f->op && f->op->get_dev_count ? f->op->get_dev_count(f) : 0;
}

// Where a device index leads: local counts within the driver and offset is the global index of
// that driver's first device, so the global index is offset + local.
struct Resolved {
    pjmedia_aud_dev_factory* f = nullptr;
    unsigned local = 0;
    unsigned offset = 0;
};

// Default devices need the devices' information, which comes from the drivers:
// take a snapshot under the lock, ask outside it.
pj_status_t Resolve(pjmedia_aud_dev_index id, Resolved& out)
{
    std::vector<Driver> drivers;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (Reg().initCount == 0) return PJMEDIA_EAUD_INIT;
        // The mutex isn't recursive: a driver that called back into this subsystem from
        // get_dev_info would block itself if the lock were still held.
        drivers = Reg().drivers;
    }
    // Both default constants are negative, so they have to be handled before negative ids are
    // refused below.
    if (id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV || id == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV) {
        unsigned offset = 0;
        for (const Driver& d : drivers) {
            for (unsigned i = 0; i < d.devCount; ++i) {
                pjmedia_aud_dev_info info{};
                // A device without information can't be the default, but it keeps its index; the
                // loop goes on to the next one.
                if (d.f->op->get_dev_info(d.f, i, &info) != PJ_SUCCESS) continue;
                const unsigned ch = id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV ? info.input_count : info.output_count;
                // The first device with a channel in the wanted direction wins, so registration
                // order decides the default.
                if (ch > 0) {
                    out = {d.f, i, offset};
                    return PJ_SUCCESS;
                }
            }
            offset += d.devCount;
        }
        return PJMEDIA_EAUD_NODEFDEV;
    }
    if (id < 0) return PJMEDIA_EAUD_INVDEV;
    unsigned offset = 0;
    // With drivers of 2 and 3 devices, id 3 isn't below 2, so offset becomes 2; 3 is below 5,
    // which gives the second driver with local 1.
    for (const Driver& d : drivers) {
        if (unsigned(id) < offset + d.devCount) {
            out = {d.f, unsigned(id) - offset, offset};
            return PJ_SUCCESS;
        }
        offset += d.devCount;
    }
    return PJMEDIA_EAUD_INVDEV;
}

// Offset of a driver's first device; false when it is no longer registered.
bool OffsetOf(pjmedia_aud_dev_factory* f, unsigned& offset)
{
    std::lock_guard<std::mutex> lock(Reg().mutex);
    // The offset is summed afresh on each call because devices of earlier drivers may have come or
    // gone. It has a meaning only when the answer is true.
    offset = 0;
    for (const Driver& d : Reg().drivers) {
        if (d.f == f) return true;
        offset += d.devCount;
    }
    return false;
}

void ToGlobal(pjmedia_aud_param& p, unsigned offset)
{
    // Negative values are defaults or invalid ids, not positions, and must not be shifted.
    if (p.rec_id >= 0) p.rec_id += pjmedia_aud_dev_index(offset);
    if (p.play_id >= 0) p.play_id += pjmedia_aud_dev_index(offset);
}

// Sets each driver's drv_idx to its place in the list. Call it with the mutex held after every
// insertion or removal, since a removal moves all later drivers down.
void Renumber()
{
    for (size_t i = 0; i < Reg().drivers.size(); ++i) Reg().drivers[i].f->sys.drv_idx = pj_uint32_t(i);
}
}  // namespace

extern "C" {
pj_status_t pjmedia_aud_subsys_init(pj_pool_factory* pf)
{
    if (!pf) return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        // Later calls only raise the count; their pool factory is ignored and the first one stays
        // in use.
        if (Reg().initCount++ > 0) return PJ_SUCCESS;
        Reg().pf = pf;
    }
    // A backend that cannot start is logged and left out, like any driver
    // whose init fails: the subsystem itself still runs.
    pjmedia_aud_dev_factory_create_func_ptr builtin = nullptr;
    const std::string name = PjMediaCore::AudioBackendName();
    if (name == "pulse") builtin = PjMediaCore::PulseAudioFactoryCreate;
    else if (name == "null") builtin = PjMediaCore::NullAudioFactoryCreate;
    else if (name == "file") builtin = PjMediaCore::FileAudioFactoryCreate;
    else PJ_LOG(1, (kSender, "Unknown audio backend \"%s\" in %s; no audio device", name.c_str(),
                    PjMediaCore::kEnvBackend));
    if (builtin) {
        // Registering takes the mutex itself and demands a count above zero, so it runs after the
        // locked block that raised the count.
        const pj_status_t st = pjmedia_aud_register_factory(builtin);
        if (st != PJ_SUCCESS) PJ_LOG(1, (kSender, "Audio backend \"%s\" failed to start: %d", name.c_str(), st));
    }
    return PJ_SUCCESS;
}

pj_status_t pjmedia_aud_subsys_shutdown(void)
{
    std::vector<Driver> drivers;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (Reg().initCount == 0) return PJ_SUCCESS;
        // Every init needs its own shutdown; until the last one the drivers stay. A shutdown
        // without init is answered with success as well.
        if (--Reg().initCount > 0) return PJ_SUCCESS;
        // Moving the list out under the lock hides the drivers from other calls at once, while
        // their destroy functions run later without the lock.
        drivers.swap(Reg().drivers);
        Reg().streams.clear();
        Reg().pf = nullptr;
    }
    // Last registered, first destroyed.
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it)
        if (it->f->op->destroy) it->f->op->destroy(it->f);
    return PJ_SUCCESS;
}

pj_pool_factory* pjmedia_aud_subsys_get_pool_factory(void)
{
    std::lock_guard<std::mutex> lock(Reg().mutex);
    return Reg().pf;
}

// Creates and starts a driver, then makes it visible. The lock is taken twice: first for an early
// check, then for the insertion, with the driver's own calls in between. Until the insertion
// nobody else can find the new driver.
pj_status_t pjmedia_aud_register_factory(pjmedia_aud_dev_factory_create_func_ptr adf)
{
    if (!adf) return PJ_EINVAL;
    pj_pool_factory* pf;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (Reg().initCount == 0) return PJMEDIA_EAUD_INIT;
        for (const Driver& d : Reg().drivers)
            if (d.create == adf) return PJ_EEXISTS;
        pf = Reg().pf;
    }
    pjmedia_aud_dev_factory* f = adf(pf);
    if (!f || !f->op) return PJMEDIA_EAUD_INIT;
    const pj_status_t st = f->op->init ? f->op->init(f) : PJ_SUCCESS;
    // A driver whose init failed still gets its destroy call, and the caller receives the status
    // of init.
    if (st != PJ_SUCCESS) {
        if (f->op->destroy) f->op->destroy(f);
        return st;
    }
    const unsigned n = CountOf(f);
    for (unsigned i = 0; i < n; ++i) {
        pjmedia_aud_dev_info info{};
        // The index logged here is the driver's own, not the global one, as its place in the list
        // isn't settled yet.
        if (f->op->get_dev_info(f, i, &info) == PJ_SUCCESS)
            PJ_LOG(4, (kSender, "Device %u: %s (%s), %u in, %u out", i, info.name, info.driver, info.input_count,
                       info.output_count));
    }
    bool duplicate = false;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        // The early check no longer holds, since the lock was free while the driver started;
        // without a second look, two threads could register the same create function twice.
        for (const Driver& d : Reg().drivers) duplicate = duplicate || d.create == adf;
        if (!duplicate && Reg().initCount > 0) {
            Reg().drivers.push_back({adf, f, n});
            Renumber();
            return PJ_SUCCESS;
        }
    }
    // Registered by another thread meanwhile, or the subsystem ended.
    if (f->op->destroy) f->op->destroy(f);
    return duplicate ? PJ_EEXISTS : PJMEDIA_EAUD_INIT;
}

pj_status_t pjmedia_aud_unregister_factory(pjmedia_aud_dev_factory_create_func_ptr adf)
{
    pjmedia_aud_dev_factory* f = nullptr;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (Reg().initCount == 0) return PJMEDIA_EAUD_INIT;
        auto it = std::find_if(Reg().drivers.begin(), Reg().drivers.end(), [&](const Driver& d) { return d.create == adf; });
        if (it == Reg().drivers.end()) return PJ_ENOTFOUND;
        f = it->f;
        Reg().drivers.erase(it);
        Renumber();
        // The entries of this driver's streams go with it, so that no later lookup yields the
        // destroyed factory. The streams themselves are not destroyed here.
        for (auto s = Reg().streams.begin(); s != Reg().streams.end();) s = s->second == f ? Reg().streams.erase(s) : std::next(s);
    }
    // The driver is already out of the list when it is destroyed, and its destroy status becomes
    // the answer.
    return f->op->destroy ? f->op->destroy(f) : PJ_SUCCESS;
}

// Asks the drivers on a copy without the lock, then writes the new counts back under it. Global
// indices can shift: if the first driver grows from 2 to 3 devices, the second one's first device
// moves from 2 to 3.
pj_status_t pjmedia_aud_dev_refresh(void)
{
    std::vector<Driver> drivers;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (Reg().initCount == 0) return PJMEDIA_EAUD_INIT;
        drivers = Reg().drivers;
    }
    for (Driver& d : drivers) {
        if (d.f->op->refresh) d.f->op->refresh(d.f);
        // The count is read again whatever refresh answered, also for a driver without a refresh
        // function.
        d.devCount = CountOf(d.f);
    }
    std::lock_guard<std::mutex> lock(Reg().mutex);
    // Matched by factory and not by position, because drivers may have been added or removed
    // meanwhile; one added since keeps the count from its registration.
    for (Driver& d : Reg().drivers)
        for (const Driver& r : drivers)
            if (r.f == d.f) d.devCount = r.devCount;
    return PJ_SUCCESS;
}

unsigned pjmedia_aud_dev_count(void)
{
    std::lock_guard<std::mutex> lock(Reg().mutex);
    // The stored counts are summed without asking the drivers; before init the list is empty and
    // the answer is 0.
    unsigned n = 0;
    for (const Driver& d : Reg().drivers) n += d.devCount;
    return n;
}

pj_status_t pjmedia_aud_dev_get_factory(pjmedia_aud_dev_index id, pjmedia_aud_dev_factory** p_f,
                                        unsigned* p_local_index)
{
    if (!p_f || !p_local_index) return PJ_EINVAL;
    Resolved r;
    const pj_status_t st = Resolve(id, r);
    // On failure neither output is written.
    if (st != PJ_SUCCESS) return st;
    *p_f = r.f;
    *p_local_index = r.local;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_aud_dev_get_info(pjmedia_aud_dev_index id, pjmedia_aud_dev_info* info)
{
    if (!info) return PJ_EINVAL;
    Resolved r;
    const pj_status_t st = Resolve(id, r);
    if (st != PJ_SUCCESS) return st;
    return r.f->op->get_dev_info(r.f, r.local, info);
}

pj_status_t pjmedia_aud_dev_default_param(pjmedia_aud_dev_index id, pjmedia_aud_param* param)
{
    if (!param) return PJ_EINVAL;
    Resolved r;
    pj_status_t st = Resolve(id, r);
    if (st != PJ_SUCCESS) return st;
    st = r.f->op->default_param(r.f, r.local, param);
    if (st != PJ_SUCCESS) return st;
    // The driver knows only its own numbering: with offset 2, its device 0 is returned as 2.
    ToGlobal(*param, r.offset);
    return PJ_SUCCESS;
}

// Checks directions and callbacks, resolves the devices, then lets their driver create the stream
// and records the owner. *p_strm is cleared first, so it stays null on any later failure.
pj_status_t pjmedia_aud_stream_create(const pjmedia_aud_param* param, pjmedia_aud_rec_cb rec_cb,
                                      pjmedia_aud_play_cb play_cb, void* user_data, pjmedia_aud_stream** p_strm)
{
    if (!param || !p_strm) return PJ_EINVAL;
    *p_strm = nullptr;
    const bool capture = (param->dir & PJMEDIA_DIR_CAPTURE) != 0;
    const bool playback = (param->dir & PJMEDIA_DIR_PLAYBACK) != 0;
    if (!capture && !playback) return PJ_EINVAL;
    if ((capture && !rec_cb) || (playback && !play_cb)) return PJ_EINVAL;
    // The driver gets a copy with local indices; the caller's parameters keep the global ones. An
    // id of an unused direction is passed on as given.
    pjmedia_aud_param local = *param;
    pjmedia_aud_dev_factory* f = nullptr;
    if (capture) {
        Resolved r;
        const pj_status_t st = Resolve(param->rec_id, r);
        if (st != PJ_SUCCESS) return st;
        f = r.f;
        local.rec_id = pjmedia_aud_dev_index(r.local);
    }
    if (playback) {
        Resolved r;
        const pj_status_t st = Resolve(param->play_id, r);
        if (st != PJ_SUCCESS) return st;
        if (f && f != r.f) return PJ_EINVAL;  // one stream runs on one driver
        f = r.f;
        local.play_id = pjmedia_aud_dev_index(r.local);
    }
    pjmedia_aud_stream* s = nullptr;
    const pj_status_t st = f->op->create_stream(f, &local, rec_cb, play_cb, user_data, &s);
    if (st != PJ_SUCCESS) return st;
    // A driver that reports success without a stream is treated as a system error, so success
    // means a usable pointer.
    if (!s) return PJMEDIA_EAUD_SYSERR;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        s->sys.drv_idx = f->sys.drv_idx;
        Reg().streams[s] = f;
    }
    *p_strm = s;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_aud_stream_get_param(pjmedia_aud_stream* strm, pjmedia_aud_param* param)
{
    if (!strm || !param) return PJ_EINVAL;
    const pj_status_t st = strm->op->get_param(strm, param);
    if (st != PJ_SUCCESS) return st;
    pjmedia_aud_dev_factory* f = nullptr;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        auto it = Reg().streams.find(strm);
        if (it != Reg().streams.end()) f = it->second;
    }
    unsigned offset = 0;
    // When the stream's driver is no longer registered there is no offset to add, and the indices
    // stay local.
    if (f && OffsetOf(f, offset)) ToGlobal(*param, offset);
    return PJ_SUCCESS;
}

pj_status_t pjmedia_aud_stream_get_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, void* value)
{
    if (!strm || !value) return PJ_EINVAL;
    return strm->op->get_cap(strm, cap, value);
}

pj_status_t pjmedia_aud_stream_set_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, const void* value)
{
    if (!strm || !value) return PJ_EINVAL;
    // Only the output device capability carries a device index that needs translating; other
    // values go to the driver untouched.
    if (cap != PJMEDIA_AUD_DEV_CAP_OUTPUT_DEVICE) return strm->op->set_cap(strm, cap, value);
    pjmedia_aud_dev_factory* f = nullptr;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        auto it = Reg().streams.find(strm);
        if (it != Reg().streams.end()) f = it->second;
    }
    Resolved r;
    const pj_status_t st = Resolve(*static_cast<const pjmedia_aud_dev_index*>(value), r);
    if (st != PJ_SUCCESS) return st;
    // For a stream missing from the map f is null, which no resolved driver equals, so this
    // refuses it too.
    if (r.f != f) return PJ_EINVAL;  // one stream runs on one driver
    pjmedia_aud_dev_info info{};
    // The new device must be able to play; a capture-only device is refused before the driver sees
    // it.
    if (f->op->get_dev_info(f, r.local, &info) != PJ_SUCCESS || info.output_count == 0) return PJMEDIA_EAUD_INVDEV;
    const pjmedia_aud_dev_index local = pjmedia_aud_dev_index(r.local);
    return strm->op->set_cap(strm, cap, &local);
}

pj_status_t pjmedia_aud_stream_start(pjmedia_aud_stream* strm)
{
    return strm ? strm->op->start(strm) : PJ_EINVAL;
}

pj_status_t pjmedia_aud_stream_stop(pjmedia_aud_stream* strm)
{
    return strm ? strm->op->stop(strm) : PJ_EINVAL;
}

pj_status_t pjmedia_aud_stream_destroy(pjmedia_aud_stream* strm)
{
    if (!strm) return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        // Erased before the destroy: afterwards a new stream could get the same address, and a
        // late erase would remove that stream's entry.
        Reg().streams.erase(strm);
    }
    return strm->op->destroy(strm);
}

// ---------------------------------------------------------------- user agent
pj_status_t pjsua_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count)
{
    // A null array is accepted with a count of 0, which then yields 0 entries.
    if (!count || (*count && !info)) return PJ_EINVAL;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (Reg().initCount == 0) return PJMEDIA_EAUD_INIT;
    }
    const unsigned n = std::min(*count, pjmedia_aud_dev_count());
    for (unsigned i = 0; i < n; ++i) {
        const pj_status_t st = pjmedia_aud_dev_get_info(pjmedia_aud_dev_index(i), &info[i]);
        // On failure the count tells how many entries before the failing device were filled.
        if (st != PJ_SUCCESS) {
            *count = i;
            return st;
        }
    }
    *count = n;
    return PJ_SUCCESS;
}

pj_status_t pjsua_conf_adjust_tx_level(pjsua_conf_port_id, float) { return PJ_EINVAL; }
pj_status_t pjsua_conf_adjust_rx_level(pjsua_conf_port_id, float) { return PJ_EINVAL; }
}  // extern "C"
