/*
 * Ties the media core's C-style factory table to the one FactoryDriver object. CreateDriver builds
 * the object, which claims g_pDriver, and registers it; the media core then calls in through the
 * creation function and the table, where Cast leads from the record back to the object. The life
 * stages advance one step at a time, created, inited, destroyed, so a stage reached out of order
 * ends in an assertion. The object owns its streams and releases them before its devices.
 */
#include "PjsAudioDev/PjsAudioDevImpl.h"

#include "PjMediaCore/pjsua.h"

namespace PjsAudioDev {

namespace Impl {

// The creation function receives only a pool factory, so this pointer is its way to the object.
// Cast also compares the record's owner with it, so it must stay set as long as the media core can
// call in.
FactoryDriver* g_pDriver = nullptr;

} // namespace Impl

namespace {

using namespace Impl;

pj_status_t lustra_factory_init(pjmedia_aud_dev_factory* f)
{
    FactoryDriver& d = FactoryDriver::Cast(f);
    d.Log().Add(Tags::Info, "FactoryInit");
    d.NextLiveCicleStage(FactoryDriver::lcInited);
    return PJ_SUCCESS;
}

pj_status_t lustra_factory_destroy(pjmedia_aud_dev_factory* f)
{
    FactoryDriver& d = FactoryDriver::Cast(f);
    d.Log().Add(Tags::Info, "FactoryDestroy");
    // Ends the streams and the life cycle only; the object itself belongs to the holder of
    // CreateDriver's result.
    d.OnDestroy();
    return PJ_SUCCESS;
}

unsigned lustra_factory_get_dev_count(pjmedia_aud_dev_factory* f) { return FactoryDriver::Cast(f).GetDevCount(); }

pj_status_t lustra_factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info)
{
    *info = FactoryDriver::Cast(f).GetDevInfo(static_cast<int>(index));
    return PJ_SUCCESS;
}

pj_status_t lustra_factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param)
{
    return FactoryDriver::Cast(f).FillDefaultParam(*param, index);
}

pj_status_t lustra_factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                         pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                         pjmedia_aud_stream** p_aud_strm)
{
    FactoryDriver& d = FactoryDriver::Cast(f);
    ESS_ASSERT(param != 0);
    try
    {
        AudioStream& s = d.InitStream(*param, rec_cb, play_cb, user_data);
        // The media core reaches the stream's operations through this table, so it is set before
        // the stream is handed out.
        s.op = &g_streamOp;
        *p_aud_strm = &s;
        return PJ_SUCCESS;
    }
    catch (const AudioStream::Err& e)
    {
        // A stream that could not be built becomes a status here, and the caller's stream pointer
        // is left untouched.
        return e.Value().errCode;
    }
}

pj_status_t lustra_factory_refresh(pjmedia_aud_dev_factory* f)
{
    FactoryDriver::Cast(f).RefreshDriverInformation();
    return PJ_SUCCESS;
}

// Filled by position, so the order must match the fields of pjmedia_aud_dev_factory_op.
pjmedia_aud_dev_factory_op g_factoryOp = {&lustra_factory_init,          &lustra_factory_destroy,
                                          &lustra_factory_get_dev_count, &lustra_factory_get_dev_info,
                                          &lustra_factory_default_param, &lustra_factory_create_stream,
                                          &lustra_factory_refresh};

} // namespace

namespace Impl {

FactoryDriver::FactoryDriver(const DriverInit& init)
    : m_log(init.m_log, "ProxyDrv", KtLogV2::CtorMode::Unique), m_threadContext(init.m_threadContext),
      m_levelCtrl(init.m_levelCtrl), m_profile(init.m_profile), m_unregisterFactory(init.m_unregisterFactory),
      m_appPaths(init.m_appPaths)
{
    // Cast gets from the media core's record to this object through this pointer.
    m_record.owner = this;
    ESS_ASSERT(g_pDriver == 0);
    g_pDriver = this;

    {
        iCore::ThreadRunnerFuncProfile p;
        p.m_threadName = "ProxyDrvBackgroundRecThread";
        // The runner's function stores its message thread for RecThread(), which asserts that it
        // is set.
        m_recRunner = std::make_unique<iCore::ThreadRunnerFunc>(p, [this](iCore::MsgThread& t) { m_recThread = &t; });
    }

    LogDefaultDevice(m_log, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV);
    LogDefaultDevice(m_log, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);

    unsigned rate = 0;
    {
        PjDrvCtrlProfile::Ptr profile(m_profile);
        rate = profile->m_preferredSampleRate;
    }
    if (init.m_devInputId == init.m_devOutputId)
        ESS_ASSERT(init.m_devInputId != PJMEDIA_AUD_INVALID_DEV);
    try
    {
        // Input 5 and output 5 give one device for both directions. Input 5 and output 7 give
        // playback 7 at local index 0 and capture 5 at index 1.
        if (init.m_devInputId == init.m_devOutputId)
        {
            m_devices.push_back(std::make_unique<Device>(m_log, init.m_devInputId, true, true, rate));
        }
        else
        {
            if (init.m_devOutputId != PJMEDIA_AUD_INVALID_DEV)
                m_devices.push_back(std::make_unique<Device>(m_log, init.m_devOutputId, false, true, rate));
            // The placeholder comes after a playback device, since both ids cannot be -3. Index 0
            // is thus a wrapped device, and InitStream relies on that when it takes the backend
            // from m_devices[0].
            if (init.m_devInputId == PJMEDIA_AUD_INVALID_DEV) m_devices.push_back(std::make_unique<Device>(m_log, rate));
            else m_devices.push_back(std::make_unique<Device>(m_log, init.m_devInputId, true, false, rate));
        }
    }
    catch (...)
    {
        // No destructor runs for a constructor that throws: free the process-wide slot.
        g_pDriver = nullptr;
        throw;
    }
}

void FactoryDriver::LogDefaultDevice(const KtLogV2::Log& log, int idx)
{
    pjmedia_aud_dev_factory* p_f = nullptr;
    unsigned local_index = 0;
    // A system without a default device is only worth a warning, as this look-up serves the log
    // alone.
    if (pjmedia_aud_dev_get_factory(idx, &p_f, &local_index) != PJ_SUCCESS)
    {
        log.Add(Tags::Warning, "Can`t found device with idx={}", idx);
        return;
    }
    ESS_ASSERT(p_f != 0);
    pjmedia_aud_dev_info info{};
    ESS_ASSERT(p_f->op->get_dev_info(p_f, local_index, &info) == PJ_SUCCESS);
    log.Add(Tags::Info, "{} {}@{}", idx, info.driver, info.name);
}

void FactoryDriver::Register()
{
    // Registration calls the creation function and the table's init before it returns, so
    // g_pDriver must already be set.
    const pj_status_t status = pjmedia_aud_register_factory(&pjmedia_lustra_audio_factory);
    if (status != PJ_SUCCESS) ESS_THROW_MSG(DrvErr, L"Can`t register factory.");
    // Set before the refresh, which can throw: AbortRegistration then knows that there is
    // something to unregister.
    m_registered = true;
    RefreshDriverInformation();

    std::string text = "DeviceList:\n";
    for (unsigned i = 0; i < m_devices.size(); ++i)
    {
        pjmedia_aud_param param{};
        m_devices[i]->GetDefaultParam(param, i);
        text += fmt::format("\tDev[{}] {}\n", i, ParamToString(param));
    }
    m_log.Add(Tags::Info, "{}", text);
}

void FactoryDriver::AbortRegistration()
{
    // The media core must not keep a factory whose object is going away.
    if (m_registered && m_lcStage != lcDestroyed)
    {
        // This runs lustra_factory_destroy, whose Cast still needs g_pDriver; that is why the
        // pointer is cleared only afterwards.
        const pj_status_t status = pjmedia_aud_unregister_factory(&pjmedia_lustra_audio_factory);
        ESS_ASSERT(status == PJ_SUCCESS);
    }
    // Makes the destructor skip its own unregistering and the stage check, which a failed
    // registration could not pass.
    m_aborted = true;
    g_pDriver = nullptr;
}

void FactoryDriver::OnDestroy()
{
    // Streams go while the stage still allows the factory's calls, many of which assert that it is
    // not lcDestroyed.
    m_streams.clear();
    NextLiveCicleStage(lcDestroyed);
}

FactoryDriver::~FactoryDriver()
{
    if (!m_aborted)
    {
        if (m_unregisterFactory)
            ESS_ASSERT(pjmedia_aud_unregister_factory(pjmedia_lustra_audio_factory) == PJ_SUCCESS);
        // With m_unregisterFactory false the media core must have destroyed the factory before
        // this point, or the assertion stops here.
        ESS_ASSERT(m_lcStage == lcDestroyed);
        ESS_ASSERT(g_pDriver != 0);
        g_pDriver = nullptr;
    }
    // Streams go before the devices, and while the recorder thread, a member, is still alive.
    m_streams.clear();
    m_devices.clear();
}

AudioStream& FactoryDriver::InitStream(const pjmedia_aud_param& param, pjmedia_aud_rec_cb rec,
                                       pjmedia_aud_play_cb play, void* userData)
{
    ESS_ASSERT(m_lcStage != lcDestroyed);
    try
    {
        // The stream is complete before it enters the list, so a constructor that throws leaves
        // m_streams as it was.
        m_streams.push_back(std::make_unique<AudioStream>(*this, m_log, m_threadContext, m_devices[0]->OrigFactory(),
                                                          param, rec, play, userData));
        return *m_streams.back();
    }
    catch (const AudioStream::Err& e)
    {
        m_log.Add(Tags::Error, "Can`t create stream. Reason: {} errCode: {}", e.Value().reason, e.Value().errCode);
        throw;
    }
}

void FactoryDriver::Delete(AudioStream* p)
{
    auto it = std::find_if(m_streams.begin(), m_streams.end(), [p](const auto& s) { return s.get() == p; });
    const bool found = it != m_streams.end();
    ESS_ASSERT(found && "idx >= 0");
    m_log.Add(Tags::Info, "Delete(AudioStream*)");
    // Taken out of the list before it is destroyed, so that StreamExist never finds a stream whose
    // destructor is running.
    std::unique_ptr<AudioStream> doomed = std::move(*it);
    m_streams.erase(it);
    doomed.reset();
}

pj_status_t FactoryDriver::MovePlayback(int devOutputId)
{
    ESS_ASSERT(m_lcStage != lcDestroyed);
    const unsigned own = GetDeviceLocalIdx(false);
    const Device& dev = *m_devices[own];
    if (dev.Capture()) return PJ_ENOTSUP;  // one wrapped device plays and captures
    pjmedia_aud_dev_factory* f = nullptr;
    unsigned local = 0;
    pj_status_t status = pjmedia_aud_dev_get_factory(devOutputId, &f, &local);
    if (status != PJ_SUCCESS) return status;
    pjmedia_aud_dev_info info{};
    // An open stream belongs to its backend's factory, so a device of another backend cannot take
    // it over.
    if (f != &dev.OrigFactory() || f->op->get_dev_info(f, local, &info) != PJ_SUCCESS || info.output_count == 0)
        return PJ_EINVAL;
    m_log.Add(Tags::Info, "MovePlayback to {} {}@{}", devOutputId, info.driver, info.name);
    unsigned rate = 0;
    {
        PjDrvCtrlProfile::Ptr profile(m_profile);
        rate = profile->m_preferredSampleRate;
    }
    // Built before a stream is touched: if the new device fails here, playback stays where it was.
    std::unique_ptr<Device> next;
    try
    {
        next = std::make_unique<Device>(m_log, devOutputId, false, true, rate);
    }
    catch (const DrvErr& e)
    {
        m_log.Add(Tags::Warning, L"MovePlayback: {}", e.Message());
        return PJMEDIA_EAUD_INVDEV;
    }
    for (const std::unique_ptr<AudioStream>& s : m_streams)
    {
        // Streams get the backend's local index, not the global one. A refusal returns at once,
        // with earlier streams already moved and the factory's own device still describing the old
        // one.
        status = s->MovePlayback(local);
        if (status != PJ_SUCCESS) return status;
    }
    m_devices[own]->TakeWrapped(*next);
    // The device now shows another name, so the own global indices are looked up again by it.
    RefreshDriverInformation();
    return PJ_SUCCESS;
}

unsigned FactoryDriver::FindOwnGlobalIndex(bool capture) const
{
    const std::string own = GetDevInfo(static_cast<int>(GetDeviceLocalIdx(capture))).name;
    const unsigned count = pjmedia_aud_dev_count();
    for (unsigned i = 0; i < count; ++i)
    {
        pjmedia_aud_dev_info info{};
        pjmedia_aud_dev_get_info(static_cast<int>(i), &info);
        // The first device in global order with the same name and channels in the wanted direction
        // wins. The wrapped device is in the list too, which is why LustraDevName has to return a
        // different name.
        if (own == info.name && (capture ? info.input_count : info.output_count) != 0) return i;
    }
    ESS_THROW_MSG(DrvErr, L"Can`t find own device global index. ");
}

} // namespace Impl

std::unique_ptr<IDriver> CreateDriver(const DriverInit& init)
{
    // If the constructor throws, it has freed g_pDriver itself; the catch below covers only
    // failures of Register.
    auto p = std::make_unique<FactoryDriver>(init);
    try
    {
        p->Register();
    }
    catch (...)
    {
        // Whatever failed after the registration, the media core must not keep a
        // factory whose object goes away here.
        p->AbortRegistration();
        throw;
    }
    return p;
}

} // namespace PjsAudioDev

extern "C" pjmedia_aud_dev_factory* pjmedia_lustra_audio_factory(pj_pool_factory*)
{
    using namespace PjsAudioDev;
    using namespace PjsAudioDev::Impl;
    ESS_ASSERT(g_pDriver != 0);
    FactoryDriver& d = *g_pDriver;
    d.Log().Add(KtLogV2::StdTags::Info, "FactoryCreate");
    // Works only from lcInitial, so registering the same object a second time ends in an
    // assertion.
    d.NextLiveCicleStage(FactoryDriver::lcCreated);
    d.Record()->op = &g_factoryOp;
    // The record is part of the FactoryDriver object, not pool memory, so it lives exactly as long
    // as the object.
    return d.Record();
}
