// Codec framework: registration order and hooks, the manager's look-ups and
// the life of a codec instance.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreFixture.h"

namespace {

using PjTest::CoreFixture;

// A fake Opus factory of the kind the adapter registers through the hook.
struct FakeOpus {
    // Order in which the hook and the factory's destroy callback ran. The callbacks are plain C
    // function pointers with no test object to reach, so this log is static and lives across
    // tests; SetUp has to clear it.
    static std::vector<std::string> calls;
    // Any value but PJ_SUCCESS makes Hook return it before the factory is registered, which plays
    // an adapter that fails.
    static pj_status_t hookResult;
    static pjmedia_codec_info info;
    static pjmedia_codec_factory_op op;
    static pjmedia_codec_factory factory;

    // Matches on the encoding name alone, ignoring case; payload type and clock rate are not
    // looked at.
    static pj_status_t TestAlloc(pjmedia_codec_factory*, const pjmedia_codec_info* id)
    {
        return pj_stricmp2(&id->encoding_name, "opus") == 0 ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
    }
    // Sets just these fields and leaves the rest of p as it came in.
    static pj_status_t DefaultAttr(pjmedia_codec_factory*, const pjmedia_codec_info*, pjmedia_codec_param* p)
    {
        p->info.clock_rate = 48000;
        p->info.channel_cnt = 1;
        p->setting.dec_fmtp.cnt = 1;
        p->setting.dec_fmtp.param[0].name = pj_str(const_cast<char*>("useinbandfec"));
        p->setting.dec_fmtp.param[0].val = pj_str(const_cast<char*>("1"));
        return PJ_SUCCESS;
    }
    // The incoming count is not read, so the caller must offer room for at least one entry.
    static pj_status_t Enum(pjmedia_codec_factory*, unsigned* count, pjmedia_codec_info codecs[])
    {
        codecs[0] = info;
        *count = 1;
        return PJ_SUCCESS;
    }
    static pj_status_t Destroy()
    {
        calls.push_back("destroy");
        return PJ_SUCCESS;
    }
    // Logs before it looks at hookResult, so a failing run is recorded too. The factory joins the
    // manager only on the success path.
    static pj_status_t Hook(pjmedia_endpt* e)
    {
        calls.push_back("hook");
        if (hookResult != PJ_SUCCESS) return hookResult;
        return pjmedia_codec_mgr_register_factory(pjmedia_endpt_get_codec_mgr(e), &factory);
    }
};
std::vector<std::string> FakeOpus::calls;
pj_status_t FakeOpus::hookResult = PJ_SUCCESS;
// The name is a pointer and a length, so the 4 must match the four letters of "opus".
pjmedia_codec_info FakeOpus::info = {PJMEDIA_TYPE_AUDIO, 105, {const_cast<char*>("opus"), 4}, 48000, 1};
// The two null slots are allocation and release of a codec. The tests list this codec and read its
// defaults but must not allocate it.
pjmedia_codec_factory_op FakeOpus::op = {&FakeOpus::TestAlloc, &FakeOpus::DefaultAttr, &FakeOpus::Enum, nullptr,
                                         nullptr, &FakeOpus::Destroy};
// Static because the manager links the factory itself into its list, so it has to outlive the
// endpoint it is registered on.
pjmedia_codec_factory FakeOpus::factory = {nullptr, nullptr, nullptr, &FakeOpus::op};

// Starts each test with an endpoint that has no codecs yet and with the fake factory's log and
// result reset.
class Registration : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        FakeOpus::calls.clear();
        FakeOpus::hookResult = PJ_SUCCESS;
    }
    void TearDown() override
    {
        // The hook is a process-wide global: left set, it would fail the null check of the first
        // test and add a codec to the list the Manager tests count.
        g_pjmediaOpusInitHook = nullptr;
        CoreFixture::TearDown();
    }
};

// The seventeen codecs in registration order. Tests compare whole vectors, so a moved, missing or
// doubled entry fails as well.
const std::vector<std::string> kBuiltins = {
    "speex/8000/1", "speex/16000/1", "speex/32000/1", "GSM/8000/1",   "PCMU/8000/1",   "PCMA/8000/1",
    "G722/16000/1", "L16/44100/2",   "L16/44100/1",   "L16/8000/1",   "L16/8000/2",    "L16/16000/1",
    "L16/16000/2",  "L16/32000/1",   "L16/32000/2",   "L16/48000/1",  "L16/48000/2"};

TEST_F(Registration, NullHooksRegisterEveryBuiltinInOrderAndNoOpus)
{
    ASSERT_EQ(g_pjmediaOpusInitHook, nullptr);
    ASSERT_EQ(g_pjmediaCodecExtOpHook, nullptr);
    ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
    EXPECT_EQ(CodecIds(), kBuiltins);
    EXPECT_EQ(Find("opus"), nullptr);
    // A second registration on the same endpoint stops at its first step.
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_EEXISTS);
    // The refused call has neither doubled nor removed anything.
    EXPECT_EQ(CodecIds(), kBuiltins);
}

TEST_F(Registration, HookRunsLastAndItsFactoryIsDestroyedWithTheEndpoint)
{
    g_pjmediaOpusInitHook = &FakeOpus::Hook;
    ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
    // Opus is expected at the very end, which shows that the hook ran after the last built-in
    // step.
    std::vector<std::string> expect = kBuiltins;
    expect.push_back("opus/48000/1");
    EXPECT_EQ(CodecIds(), expect);
    EXPECT_EQ(FakeOpus::calls, std::vector<std::string>{"hook"});

    // Defaults with the fmtp list come from the factory.
    pjmedia_codec_param p;
    ASSERT_EQ(pjmedia_codec_mgr_get_default_param(m_mgr, Find("opus"), &p), PJ_SUCCESS);
    ASSERT_EQ(p.setting.dec_fmtp.cnt, 1);
    EXPECT_EQ(pj_strcmp2(&p.setting.dec_fmtp.param[0].name, "useinbandfec"), 0);

    ASSERT_EQ(pjmedia_endpt_destroy(m_endpt), PJ_SUCCESS);
    // The endpoint is already destroyed here, so the base TearDown must not find the old pointer.
    m_endpt = nullptr;
    // The log held just "hook" before the endpoint went, so the destroy call comes from its
    // teardown and happens once.
    EXPECT_EQ(FakeOpus::calls, (std::vector<std::string>{"hook", "destroy"}));
}

TEST_F(Registration, FailingHookStatusIsReturnedAfterTheOthersRegistered)
{
    g_pjmediaOpusInitHook = &FakeOpus::Hook;
    FakeOpus::hookResult = PJ_ENOMEM;
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_ENOMEM);
    // Nothing is rolled back: a caller that gets the hook's error still has the full built-in
    // list.
    EXPECT_EQ(CodecIds(), kBuiltins);
}

TEST_F(Registration, BadArgumentsStopBeforeAnyCodec)
{
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(nullptr, nullptr), PJ_EINVAL);
    pjmedia_audio_codec_config cfg;
    pjmedia_audio_codec_config_default(&cfg);
    EXPECT_EQ(cfg.speex.quality, 8);
    EXPECT_EQ(cfg.speex.complexity, 2);
    EXPECT_EQ(cfg.ilbc.mode, 30u);
    // iLBC knows 20 and 30 ms modes. The mode is checked although iLBC is not among the built-ins
    // listed above.
    cfg.ilbc.mode = 25;
    g_pjmediaOpusInitHook = &FakeOpus::Hook;
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, &cfg), PJ_EINVAL);
    // Speex is the first to register, so an empty list shows that the mode was checked before any
    // step ran.
    EXPECT_TRUE(CodecIds().empty());
    EXPECT_TRUE(FakeOpus::calls.empty());
    // A failing step stops the rest: an out-of-range Speex quality fails the first step.
    pjmedia_audio_codec_config_default(&cfg);
    // Speex quality runs from 0 to 10, so 11 is the first value beyond it.
    cfg.speex.quality = 11;
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, &cfg), PJ_EINVAL);
    EXPECT_TRUE(CodecIds().empty());
    EXPECT_TRUE(FakeOpus::calls.empty());
    // A first error further down: GSM already there stops G.711 and the rest.
    ASSERT_EQ(pjmedia_codec_gsm_init(m_endpt), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_EEXISTS);
    // GSM leads because it was registered by hand. The three Speex entries were added before the
    // GSM step failed and they stay; PCMU and what follows never got their turn.
    EXPECT_EQ(CodecIds(), (std::vector<std::string>{"GSM/8000/1", "speex/8000/1", "speex/16000/1", "speex/32000/1"}));
    EXPECT_TRUE(FakeOpus::calls.empty());
}

class Manager : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
    }
};

TEST_F(Manager, FindsCodecsByIdAndStaticType)
{
    // An id is name/rate/channels, and parts left out match anything. "L16/44100" finds mono and
    // stereo, 2; "L16//2" finds the stereo entry at each of five rates, 5. The name must match
    // whole, so "pcm" finds none, and a rate that is not a number finds none either.
    const struct {
        const char* id;
        unsigned count;
    } cases[] = {{"pcmu", 1},        {"PCMU/8000", 1}, {"PCMU/8000/1", 1}, {"speex", 3}, {"speex/16000", 1},
                 {"L16/44100", 2},   {"L16//2", 5},    {"G722/16000/1", 1}, {"pcm", 0},  {"PCMU/16000", 0},
                 {"PCMU/8x000", 0},  {"", 17}};
    for (const auto& c : cases) {
        // 32 slots are more than the 17 codecs, so the capacity cannot cut a count short.
        const pjmedia_codec_info* info[32];
        unsigned n = 32;
        pj_str_t id = pj_str(const_cast<char*>(c.id));
        pjmedia_codec_mgr_find_codecs_by_id(m_mgr, &id, &n, info, nullptr);
        EXPECT_EQ(n, c.count) << c.id;
    }
    // The caller's capacity bounds the answer.
    const pjmedia_codec_info* one[1];
    // Going in, n is the room in the array; coming out, the number found. Three Speex entries
    // match, but one slot gives 1 and still success.
    unsigned n = 1;
    pj_str_t id = pj_str(const_cast<char*>("speex"));
    EXPECT_EQ(pjmedia_codec_mgr_find_codecs_by_id(m_mgr, &id, &n, one, nullptr), PJ_SUCCESS);
    EXPECT_EQ(n, 1u);

    const pjmedia_codec_info* info = nullptr;
    ASSERT_EQ(pjmedia_codec_mgr_get_codec_info(m_mgr, 8, &info), PJ_SUCCESS);
    EXPECT_EQ(pj_strcmp2(&info->encoding_name, "PCMA"), 0);
    ASSERT_EQ(pjmedia_codec_mgr_get_codec_info(m_mgr, 9, &info), PJ_SUCCESS);
    EXPECT_EQ(info->clock_rate, 16000u);  // G.722's audio rate; its RTP clock is 8000
    // 18 is the fixed RTP type of G.729, which is not registered; 101 lies in the dynamic range
    // and names no fixed codec.
    EXPECT_NE(pjmedia_codec_mgr_get_codec_info(m_mgr, 18, &info), PJ_SUCCESS);
    EXPECT_NE(pjmedia_codec_mgr_get_codec_info(m_mgr, 101, &info), PJ_SUCCESS);
}

TEST_F(Manager, DefaultsAreTwentyMillisecondsContinuousWithConcealment)
{
    // Types 0, 3, 8, 9 and 11 are fixed by the RTP audio profile. 97 to 99 and 112 are dynamic, so
    // those rows pin this library's own numbering.
    const struct {
        const char* id;
        unsigned pt, rate;
    } cases[] = {{"PCMU", 0, 8000},        {"PCMA", 8, 8000},         {"GSM", 3, 8000},
                 {"G722", 9, 16000},       {"speex/8000", 97, 8000},  {"speex/16000", 98, 16000},
                 {"speex/32000", 99, 32000}, {"L16/44100/1", 11, 44100}, {"L16/16000/1", 112, 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        pjmedia_codec_param p;
        ASSERT_TRUE(PjTest::DefaultParam(m_mgr, c.id, p));
        EXPECT_EQ(p.info.pt, c.pt);
        EXPECT_EQ(p.info.clock_rate, c.rate);
        EXPECT_EQ(p.info.frm_ptime, 20);
        EXPECT_EQ(p.setting.frm_per_pkt, 1);
        EXPECT_EQ(p.setting.vad, 0u);
        EXPECT_EQ(p.setting.plc, 1u);
        EXPECT_EQ(p.info.pcm_bits_per_sample, 16);
        EXPECT_GT(p.info.max_rx_frame_size, 0u);
    }
}

// Walks the order a codec needs: allocate, init, open, use, close, give back.
TEST_F(Manager, CodecLifecycleAndRefusals)
{
    const pjmedia_codec_info* info = Find("PCMU");
    pjmedia_codec* codec = nullptr;
    ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, info, &codec), PJ_SUCCESS);
    pj_pool_t* pool = pjmedia_endpt_create_pool(m_endpt, "codec", 512, 512);
    ASSERT_EQ(codec->op->init(codec, pool), PJ_SUCCESS);
    pjmedia_codec_param p;
    pjmedia_codec_mgr_get_default_param(m_mgr, info, &p);

    // Not open yet: every data operation refuses.
    int16_t pcm[160] = {};
    // 160 samples are 20 ms at 8000 Hz, and PCMU makes one byte of each, so this buffer fits one
    // frame exactly.
    uint8_t out[160];
    pjmedia_frame in{PJMEDIA_FRAME_TYPE_AUDIO, pcm, sizeof(pcm), {}, 0};
    pjmedia_frame o{PJMEDIA_FRAME_TYPE_NONE, out, 0, {}, 0};
    EXPECT_EQ(codec->op->encode(codec, &in, sizeof(out), &o), PJ_EINVALIDOP);

    ASSERT_EQ(codec->op->open(codec, &p), PJ_SUCCESS);
    EXPECT_EQ(codec->op->encode(codec, &in, sizeof(out), &o), PJ_SUCCESS);
    EXPECT_EQ(o.size, 160u);
    // One byte less than the 160 needed must be refused.
    EXPECT_EQ(codec->op->encode(codec, &in, 159, &o), PJMEDIA_CODEC_EPCMTOOSHORT);
    EXPECT_EQ(codec->op->modify(codec, &p), PJ_SUCCESS);
    EXPECT_EQ(codec->op->close(codec), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, codec), PJ_SUCCESS);
    // Released after the codec is given back, since init was handed this pool.
    pj_pool_release(pool);

    // A codec nobody offers; a parameter that does not match the codec.
    pjmedia_codec_info g729 = {PJMEDIA_TYPE_AUDIO, 18, pj_str(const_cast<char*>("G729")), 8000, 1};
    EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, &g729, &codec), PJMEDIA_CODEC_EUNSUP);
    ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, Find("GSM"), &codec), PJ_SUCCESS);
    pjmedia_codec_mgr_get_default_param(m_mgr, Find("GSM"), &p);
    p.info.frm_ptime = 30;  // GSM frames are 20 ms
    EXPECT_EQ(codec->op->open(codec, &p), PJMEDIA_CODEC_EUNSUP);
    // The frame time is put back so that the clock rate is the one wrong value in the second try.
    p.info.frm_ptime = 20;
    p.info.clock_rate = 16000;
    EXPECT_EQ(codec->op->open(codec, &p), PJMEDIA_CODEC_EUNSUP);
    // No close first: both opens were refused, so the codec was never open.
    EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, codec), PJ_SUCCESS);

    // A factory cannot be registered twice.
    EXPECT_EQ(pjmedia_codec_g711_init(m_endpt), PJ_EEXISTS);
}

}  // namespace
