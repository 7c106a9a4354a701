#include "VdiHalvox/PjMedia.h"

#include <algorithm>
#include <cstring>

#include "AppUtils/AppConfigInstance.h"
#include "ESS/Assert.h"
#include "PjMediaCore/pjmedia_codec.h"
#include "PjShared/PjHelpers.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"

namespace VdiHalvox {

namespace {

namespace Tags = KtLogV2::StdTags;

PjMedia* g_pMedia = nullptr;

const char c_underflowPrefix[] = "Master/sound Underflow";

// The Opus codec adapter's installation: it sets the codec hooks before the codecs are
// registered and returns the object that must outlive the endpoint's use of the codec.
// The adapter is not part of the program yet, so there is nothing to install.
std::unique_ptr<Utils::IVirtualDestroy> InstallOpusCodec(const KtLogV2::Log& /*log*/)
{
    return nullptr;
}

std::string Trim(const char* text, int length)
{
    std::string s(text ? text : "", text && length > 0 ? static_cast<size_t>(length) : 0);
    const char* blanks = " \n\r\t";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

} // namespace

PjCachingPool::PjCachingPool() { pj_caching_pool_init(&m_pool, &pj_pool_factory_default_policy, 0); }
PjCachingPool::~PjCachingPool() { pj_caching_pool_destroy(&m_pool); }

PjMediaEndpt::PjMediaEndpt(PjCachingPool& pool)
{
    const pj_status_t status = pjmedia_endpt_create(pool.Factory(), nullptr, 1, &m_pEndpt);
    ESS_ASSERT(status == PJ_SUCCESS);
    ESS_ASSERT(m_pEndpt);
}

PjMediaEndpt::~PjMediaEndpt()
{
    const pj_status_t status = pjmedia_endpt_destroy(m_pEndpt);
    ESS_ASSERT(status == PJ_SUCCESS);
}

PjCodecs::PjCodecs(PjMediaEndpt& endpt) : m_pool(endpt.Get(), "defaultPool", 4096, 1024)
{
    const pj_status_t status = pjmedia_codec_register_audio_codecs(endpt.Get(), nullptr);
    ESS_ASSERT(status == PJ_SUCCESS);
}

PjMedia::BaseInit::BaseInit(PjMedia* self)
{
    ESS_ASSERT(!g_pMedia);
    g_pMedia = self;
    pj_log_set_log_func(&PjMedia::PjLogWriter);
    pj_status_t status = pj_init();
    if (status != PJ_SUCCESS) ESS::FailAssertion(PjShared::Helpers::ResolveErrorDesc(status), ESS_HERE);
    pj_log_set_level(5);
    pj_log_set_decor(PJ_LOG_HAS_SENDER);
    status = pjlib_util_init();
    if (status != PJ_SUCCESS) ESS::FailAssertion(PjShared::Helpers::ResolveErrorDesc(status), ESS_HERE);
}

PjMedia::BaseInit::~BaseInit()
{
    pj_shutdown();
    ESS_ASSERT(g_pMedia);
    g_pMedia = nullptr;
    pj_log_set_log_func(nullptr);
}

PjMedia::PjMedia(const KtLogV2::Log& parent, HalvoxControl::IHvcClient& client, Pjsua::IAudioLevelCtrl& levelCtrl)
    : iCore::MsgObject(iCore::CurrentMsgThread()), m_log(parent, "PjMedia"), m_pjLog(parent, "PJSIP"),
      m_client(client), m_levelCtrl(levelCtrl), m_opusCodec(InstallOpusCodec(m_log)), m_baseInit(this),
      m_endpt(m_cachingPool), m_codecs(m_endpt)
{
    boost::optional<std::string> raw;
    if (AppUtils::AppConfigInstanceInitialized())
        raw = AppUtils::AppConfigInstance().RawValue("HalvoxDefaultMicLevel");
    m_defaultMicLevel = DefaultMicLevelFromConfig(raw, m_log);
}

PjMedia::~PjMedia() = default;

PjMedia& PjMedia::Instance()
{
    ESS_ASSERT(g_pMedia);
    return *g_pMedia;
}

bool PjMedia::Exists() { return g_pMedia != nullptr; }

void PjMedia::PjLogWriter(int /*level*/, const char* text, int length)
{
    PjMedia& self = Instance();
    const std::string msg = Trim(text, length);
    if (msg.compare(0, sizeof(c_underflowPrefix) - 1, c_underflowPrefix) == 0)
    {
        // Repeats come with every frame while the device underflows: count, write once.
        if (self.m_underflowCount.fetch_add(1) != 0) return;
    }
    self.m_pjLog.Put(Tags::Info, Utils::LocaleStringToUnicode(msg), true);
}

float PjMedia::DefaultMicLevelFromConfig(const boost::optional<std::string>& raw, const KtLogV2::Log& log)
{
    if (!raw) return 1.0f;
    float level = 1.0f;
    try
    {
        level = Utils::LexicalCast<float>(*raw);
    }
    catch (const ::BadLexicalCast&)
    {
        log.Add(Tags::Warning, "HalvoxDefaultMicLevel '{}' is not a number; 1.0 is used", *raw);
        return 1.0f;
    }
    if (!(level >= 0.0f && level <= 2.0f))
    {
        const float clamped = level > 2.0f ? 2.0f : 0.0f;  // NaN counts as below
        log.Add(Tags::Warning, "HalvoxDefaultMicLevel {} is out of 0.0..2.0; {} is used", level, clamped);
        return clamped;
    }
    return level;
}

} // namespace VdiHalvox
