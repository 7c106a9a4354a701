/*
 * Presents a device of the system backend as one of the factory's own: its info record is fetched,
 * renamed and given the profile's clock rate, and its default stream parameters are fitted to that
 * rate and to the factory's local index. A missing microphone gets a made-up record with no
 * backend behind it. The new name matters beyond display, since the factory later finds its
 * devices in the media core's list by name. Helpers print parameter records and list the known
 * devices.
 */
#include "PjsAudioDev/PjsAudioDevImpl.h"

#include <cstring>

#include <fmt/xchar.h>

#include "PjShared/PjHelpers.h"
#include "PjMediaCore/pjsua.h"

namespace PjsAudioDev {

namespace {

const char* const c_driverName = "Lustra";

// Length of the UTF-8 sequence that starts at the byte at pos going back: the start
// of the last character of s.
size_t LastCharStart(const std::string& s)
{
    // Steps back over UTF-8 continuation bytes (10xxxxxx). For the bytes 61 C3 A9 it passes A9 and
    // returns 1, the place of C3.
    size_t i = s.size();
    while (i > 0)
    {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    }
    return 0;
}

// s cut to at most maxBytes at a character boundary.
std::string CutUtf8(const std::string& s, size_t maxBytes)
{
    if (s.size() <= maxBytes) return s;
    // s[n] is the first byte dropped. If it continues a character, the cut moves back to that
    // character's lead byte: with a two-byte character at 62 and 63, a limit of 63 becomes 62.
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

} // namespace

namespace Impl {

Device::Device(const KtLogV2::Log& parent, int origIndex, bool capture, bool playback, unsigned clockRate)
    : m_capture(capture), m_playback(playback), m_log(parent, "Dev", KtLogV2::CtorMode::Generator)
{
    // A device can vanish between the listing and this point (unplugged, the sound
    // server gone): the caller gets an error, not a halt.
    const pj_status_t status = pjmedia_aud_dev_get_factory(origIndex, &m_pOrigFactory, &m_origLocalIndex);
    if (status != PJ_SUCCESS)
        ESS_THROW_MSG(DrvErr, fmt::format(L"Device idx={}: {}", origIndex, PjShared::Helpers::ResolveErrorDesc(status)));
    ESS_ASSERT(m_pOrigFactory != 0);
    // Needs the factory and local index found above, because it asks the backend for the device's
    // info.
    InitPjmediaDevInfo(clockRate);
}

// No wrapped factory is set here, so OrigFactory() and OrigOp() assert on a placeholder; code that
// may meet one has to check Dummy() first.
Device::Device(const KtLogV2::Log& parent, unsigned clockRate)
    : m_dummy(true), m_capture(true), m_playback(false), m_log(parent, "Dev", KtLogV2::CtorMode::Generator)
{
    InitPjmediaDevInfo(clockRate);
}

int Device::GetDefaultParam(pjmedia_aud_param& param, unsigned localIdx) const
{
    if (!m_dummy)
    {
        const pj_status_t status = OrigOp().default_param(&OrigFactory(), m_origLocalIndex, &param);
        if (status != PJ_SUCCESS) return status;
    }
    // A whole number of milliseconds at the profile's rate.
    param.clock_rate = m_pjmediaInfo->default_samples_per_sec;
    // Integer division drops the part of a millisecond: 441 samples at 48000 Hz give 9 ms and so
    // 432 samples. The rate must be set on the line before, as the division uses it.
    param.samples_per_frame = (param.samples_per_frame * 1000 / param.clock_rate) * param.clock_rate / 1000;
    // The backend filled in its own indices; the media core addresses this device by the factory's
    // local index.
    param.rec_id = m_capture ? static_cast<int>(localIdx) : PJMEDIA_AUD_INVALID_DEV;
    param.play_id = m_playback ? static_cast<int>(localIdx) : PJMEDIA_AUD_INVALID_DEV;
    if (m_dummy)
    {
        param.channel_count = 1;
        param.bits_per_sample = 16;
        param.flags = 0;
        param.input_latency_ms = param.output_latency_ms = 0;
        param.input_vol = param.output_vol = 0;
        param.input_route = param.output_route = PJMEDIA_AUD_DEV_ROUTE_DEFAULT;
        param.ec_enabled = 0;
        param.ec_tail_ms = 0;
        param.plc_enabled = param.cng_enabled = param.vad_enabled = 0;
        param.dir = PJMEDIA_DIR_CAPTURE;
    }
    else
    {
        ESS_ASSERT(param.channel_count == 1);
    }
    // ToRawFrame takes the frame's byte size divided by two as the sample count, which holds for
    // 16-bit samples only.
    ESS_ASSERT(param.bits_per_sample == 16);
    ESS_ASSERT(PjDrvCtrlProfileImpl::IsValidClockRate(param.clock_rate));
    return PJ_SUCCESS;
}

void Device::InitPjmediaDevInfo(unsigned clockRate)
{
    m_pjmediaInfo = std::make_unique<pjmedia_aud_dev_info>();
    std::memset(m_pjmediaInfo.get(), 0, sizeof(pjmedia_aud_dev_info));
    if (m_dummy)
    {
        std::strcpy(m_pjmediaInfo->driver, "DummyDrv");
        std::strcpy(m_pjmediaInfo->name, "DummyDev");
        m_pjmediaInfo->input_count = 1;
    }
    else
    {
        const pj_status_t status = OrigOp().get_dev_info(&OrigFactory(), m_origLocalIndex, m_pjmediaInfo.get());
        if (status != PJ_SUCCESS)
            ESS_THROW_MSG(DrvErr, fmt::format(L"Device info: {}", PjShared::Helpers::ResolveErrorDesc(status)));
    }
    if (m_capture) ESS_ASSERT(m_pjmediaInfo->input_count > 0);
    if (m_playback) ESS_ASSERT(m_pjmediaInfo->output_count > 0);

    // Both original names must be read before the fields are overwritten below.
    const std::string origName(m_pjmediaInfo->name);
    const std::string devName = LustraDevName(m_pjmediaInfo->driver, origName);
    m_log.Add(Tags::Info, "Dev `{}` Dir:{}{} mapped to `{}` idx = {}\tNewDevName: '{}", c_driverName,
              m_capture ? " in" : "", m_playback ? " out" : "", origName, m_origLocalIndex, devName);
    ESS_ASSERT(devName.size() + 1 <= sizeof(m_pjmediaInfo->name) &&
               "devName.size() <= sizeof(m_pjmediaInfo->name)");
    // Clearing the whole field first leaves a terminating zero after the copied bytes, for which
    // the check above kept one byte free.
    std::memset(m_pjmediaInfo->name, 0, sizeof(m_pjmediaInfo->name));
    std::memcpy(m_pjmediaInfo->name, devName.data(), devName.size());
    std::memset(m_pjmediaInfo->driver, 0, sizeof(m_pjmediaInfo->driver));
    std::strcpy(m_pjmediaInfo->driver, c_driverName);
    // GetDefaultParam reads the rate back from here, so streams default to the profile's rate, not
    // the device's.
    m_pjmediaInfo->default_samples_per_sec = clockRate;
}

} // namespace Impl

std::string LustraDevName(const std::string& driver, const std::string& name)
{
    // The field holds 64 bytes with its terminator: a 4-byte driver and a 58-byte name make 63 and
    // fit, a 59-byte name does not.
    if (driver.size() + 1 + name.size() < PJMEDIA_AUD_DEV_INFO_NAME_LEN) return name + "@" + driver;
    std::string res = CutUtf8(name, PJMEDIA_AUD_DEV_INFO_NAME_LEN - 1);
    if (res.empty()) return "*";
    const unsigned char last = static_cast<unsigned char>(res.back());
    // "Speaker" becomes "Speakes". '~' is left out because the next code is the control character
    // DEL.
    if (last < 0x7E && last >= 0x20)
    {
        res.back() = static_cast<char>(last + 1);
        return res;
    }
    // The whole last character goes, not just its last byte, so the text stays valid UTF-8 and
    // never grows.
    res.erase(LastCharStart(res));
    res += '*';
    return res;
}

std::string ParamToString(const pjmedia_aud_param& p)
{
    return fmt::format(
        "bps={} ch={} clockRate={} cfgEnable={} direction={} AEC={} Flags={} InRoute={} InVol={} OutRoute={} "
        "OutVol={} PLayId={} RecId={} Sample/frame={}",
        p.bits_per_sample, p.channel_count, p.clock_rate, p.cng_enabled, static_cast<int>(p.dir), p.ec_enabled,
        p.flags, static_cast<int>(p.input_route), p.input_vol, static_cast<int>(p.output_route), p.output_vol,
        p.play_id, p.rec_id, p.samples_per_frame);
}

PjAudioDevInfoList::PjAudioDevInfoList(const KtLogV2::Log& log)
{
    // The call takes the buffer's capacity in count and returns the number of entries filled, so
    // the elements must exist beforehand.
    resize(64);
    unsigned count = static_cast<unsigned>(size());
    const bool ok = PjShared::Helpers::PjsExecApi(
        log, [&] { return pjsua_enum_aud_devs(data(), &count); }, L"pjsua_enum_aud_devs", false);
    resize(ok ? count : 0);
}

} // namespace PjsAudioDev
