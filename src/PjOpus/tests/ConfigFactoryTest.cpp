// Options of the adapter and its factory in the codec manager.
#include <gtest/gtest.h>

#include "PjOpus/tests/OpusFixture.h"
#include "TestSupport/FatalAssertion.h"

namespace {

using PjOpus::OpusCodecConfig;
using PjOpusTest::Fmtp;

// Keys missing from the map keep their defaults, so parsing an empty map yields the full default
// set. The later cases pass one to three keys each and look only at what those change.
TEST(OpusCodecConfig, ParsesKeysOverDefaults)
{
    const OpusCodecConfig d = OpusCodecConfig::Parse({});
    EXPECT_FALSE(d.legacy);
    EXPECT_TRUE(d.fec);
    EXPECT_EQ(d.FecLoss, 15);
    EXPECT_EQ(d.JbWrapPreCache, 2);
    EXPECT_EQ(d.JbWrapLostN, 0);
    EXPECT_FALSE(d.tracing);
    EXPECT_FALSE(d.CBR);
    EXPECT_EQ(d.EncBitrate, 32000);
    EXPECT_EQ(d.MaxBitrate, 40000);
    EXPECT_EQ(d.FecTuneIntervalMs, 22000);
    EXPECT_EQ(d.FecTuneMinLoss, 0);
    EXPECT_EQ(d.FecTuneMaxLoss, 40);
    EXPECT_EQ(d.VbrDebugValue, -1);
    EXPECT_TRUE(d.VbrOutbound);
    EXPECT_TRUE(d.VbrInbound);

    // FecLoss carries two settings: -1 switches fec off, while 0 leaves it on with an expected
    // loss of zero.
    EXPECT_FALSE(OpusCodecConfig::Parse({{"FecLoss", "-1"}}).fec);
    const auto zero = OpusCodecConfig::Parse({{"FecLoss", "0"}});
    EXPECT_TRUE(zero.fec);
    EXPECT_EQ(zero.FecLoss, 0);
    EXPECT_EQ(OpusCodecConfig::Parse({{"fecloss", "-1"}}).FecLoss, 15);  // keys are case-sensitive
    EXPECT_EQ(OpusCodecConfig::Parse({{"EncBitrate", "+24000"}}).EncBitrate, 24000);
    // Negative numbers are stored as given, with no clamping to zero.
    EXPECT_EQ(OpusCodecConfig::Parse({{"JbWrapPreCache", "-3"}}).JbWrapPreCache, -3);
    // Min and max are not checked against each other: 50 and 10 are both kept, neither swapped nor
    // clamped. The unknown key is skipped without ending the process.
    const auto mixed = OpusCodecConfig::Parse({{"FecTuneMinLoss", "50"}, {"FecTuneMaxLoss", "10"}, {"unknown", "x"}});
    EXPECT_EQ(mixed.FecTuneMinLoss, 50);
    EXPECT_EQ(mixed.FecTuneMaxLoss, 10);
    for (const char* t : {"1", "T", "TRUE", "t", "true", "True"})
        EXPECT_TRUE(OpusCodecConfig::Parse({{"legacy", t}}).legacy) << t;
    for (const char* f : {"0", "F", "FALSE", "f", "false", "False"})
        EXPECT_FALSE(OpusCodecConfig::Parse({{"CBR", f}}).CBR) << f;
}

// EXPECT_EXIT runs each Parse in a child process, which must end with code 3 and name the
// offending key on stderr. "24 000" shows that a number followed by more text is refused instead
// of being read as 24.
TEST(OpusCodecConfigDeath, BadValueEndsTheProcess)
{
    EXPECT_EXIT(OpusCodecConfig::Parse({{"legacy", "yes"}}), testing::ExitedWithCode(3),
                "Exception for value 'legacy'");
    EXPECT_EXIT(OpusCodecConfig::Parse({{"EncBitrate", "24 000"}}), testing::ExitedWithCode(3),
                "Exception for value 'EncBitrate'");
}

class OpusFactory : public PjOpusTest::OpusFixture {};

TEST_F(OpusFactory, DescriptorsAndDefaultParameters)
{
    Install();
    std::vector<std::string> ids;
    pjmedia_codec_info info[PJMEDIA_CODEC_MGR_MAX_CODECS];
    // In and out value: the capacity of info going in, the number of entries filled coming out.
    unsigned n = PJMEDIA_CODEC_MGR_MAX_CODECS;
    ASSERT_EQ(pjmedia_codec_mgr_enum_codecs(m_mgr, &n, info, nullptr), PJ_SUCCESS);
    for (unsigned i = 0; i < n; ++i) {
        // A pj_str_t carries its length and need not end in a zero byte, so the string is built
        // from ptr and slen.
        if (std::string(info[i].encoding_name.ptr, size_t(info[i].encoding_name.slen)) != "opus") continue;
        ids.push_back(std::to_string(info[i].pt) + "/" + std::to_string(info[i].clock_rate) + "/" +
                      std::to_string(info[i].channel_cnt));
    }
    // Compared as an ordered list of payload type/rate/channels, so a change in enumeration order
    // fails as well.
    EXPECT_EQ(ids, (std::vector<std::string>{"106/48000/2", "105/48000/1", "104/16000/1"}));
    // Both sizes fit MaxBitrate / 40 + 12: the default 40000 gives 1000 + 12 = 1012.
    EXPECT_EQ(Count("Codec registered; pack size by bitrate (1012/1012)"), 1);

    // Only the two-channel row has the stereo keys. The fmtp text is compared whole, so key order
    // and separators matter too.
    const struct { const char* id; unsigned rate, ch, pt; const char* fmtp; } rows[] = {
        {"opus/48000/2", 48000, 2, 106,
         "useinbandfec=1; maxplaybackrate=48000; sprop-maxcapturerate=48000; maxaveragebitrate=32000; stereo=0; "
         "sprop-stereo=0"},
        {"opus/48000/1", 48000, 1, 105,
         "useinbandfec=1; maxplaybackrate=48000; sprop-maxcapturerate=48000; maxaveragebitrate=32000"},
        {"opus/16000/1", 16000, 1, 104,
         "useinbandfec=1; maxplaybackrate=16000; sprop-maxcapturerate=16000; maxaveragebitrate=32000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        pjmedia_codec_param p;
        ASSERT_TRUE(PjTest::DefaultParam(m_mgr, r.id, p));
        EXPECT_EQ(p.info.clock_rate, r.rate);
        EXPECT_EQ(p.info.channel_cnt, r.ch);
        EXPECT_EQ(p.info.pt, r.pt);
        // The average stays at 20000 although EncBitrate is 32000; that option shows up as
        // maxaveragebitrate in the fmtp instead.
        EXPECT_EQ(p.info.avg_bps, 20000u);
        EXPECT_EQ(p.info.max_bps, 40000u);
        EXPECT_EQ(p.info.max_rx_frame_size, 1012u);
        EXPECT_EQ(p.info.frm_ptime, 20);
        EXPECT_EQ(p.info.pcm_bits_per_sample, 16);
        EXPECT_EQ(p.setting.frm_per_pkt, 1);
        EXPECT_EQ(p.setting.vad, 0u);
        EXPECT_EQ(p.setting.plc, 1u);
        EXPECT_EQ(p.setting.enc_fmtp.cnt, 0);
        EXPECT_EQ(Fmtp(p.setting.dec_fmtp), r.fmtp);
    }
    // Served from the cache the second time.
    const std::size_t cached = Factory()->CacheSize();
    pjmedia_codec_param again;
    // The loop above has already requested this id, so another request must not add a cache entry.
    ASSERT_EQ(pjmedia_codec_mgr_get_default_param(m_mgr, Find("opus/48000/2"), &again), PJ_SUCCESS);
    EXPECT_EQ(Factory()->CacheSize(), cached);
    EXPECT_EQ(Fmtp(again.setting.dec_fmtp), rows[0].fmtp);
}

TEST_F(OpusFactory, OptionsShapeTheParameters)
{
    // FecLoss -1 clears plc and drops useinbandfec from the fmtp. With MaxBitrate 1000000 the size
    // works out at 1000000 / 40 + 12 = 25012, which is capped to 1480.
    Install({{"FecLoss", "-1"}, {"MaxBitrate", "1000000"}, {"EncBitrate", "24000"}});
    EXPECT_EQ(Count("Codec registered; pack size by bitrate (1480/25012)"), 1);
    pjmedia_codec_param p;
    ASSERT_EQ(pjmedia_codec_mgr_get_default_param(m_mgr, Find("opus/16000/1"), &p), PJ_SUCCESS);
    EXPECT_EQ(p.setting.plc, 0u);
    EXPECT_EQ(p.info.max_rx_frame_size, 1480u);
    EXPECT_EQ(Fmtp(p.setting.dec_fmtp), "maxplaybackrate=16000; sprop-maxcapturerate=16000; maxaveragebitrate=24000");
}

TEST_F(OpusFactory, TestAllocEnumAndTheCallbackLog)
{
    // This style starts the test program again for the death check, so the child repeats this test
    // from the top before reaching the fatal call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the endpoint runs a worker thread
    Install();
    // Calls go straight through the factory's op table, so the codec manager does no filtering of
    // its own first.
    pjmedia_codec_factory* f = Factory()->PjFactory();
    char opus[] = "opus", upper[] = "OPUS", opu[] = "opu";
    // Type, exact name and clock rate decide the result. 12000 Hz with 7 channels passes although
    // no such codec is registered, while 44100 Hz, "OPUS" and the prefix "opu" are refused.
    const struct { pjmedia_type type; char* name; unsigned rate, ch; pj_status_t expect; } cases[] = {
        {PJMEDIA_TYPE_AUDIO, opus, 48000, 2, PJ_SUCCESS},   {PJMEDIA_TYPE_AUDIO, opus, 12000, 7, PJ_SUCCESS},
        {PJMEDIA_TYPE_AUDIO, opus, 8000, 1, PJ_SUCCESS},    {PJMEDIA_TYPE_AUDIO, opus, 24000, 1, PJ_SUCCESS},
        {PJMEDIA_TYPE_AUDIO, opus, 44100, 1, PJMEDIA_CODEC_EUNSUP},
        {PJMEDIA_TYPE_AUDIO, upper, 48000, 1, PJMEDIA_CODEC_EUNSUP},
        {PJMEDIA_TYPE_AUDIO, opu, 48000, 1, PJMEDIA_CODEC_EUNSUP},
        {PJMEDIA_TYPE_VIDEO, opus, 48000, 1, PJMEDIA_CODEC_EUNSUP},
    };
    for (const auto& c : cases) {
        pjmedia_codec_info ci{c.type, 111, pj_str(c.name), c.rate, c.ch};
        EXPECT_EQ(f->op->test_alloc(f, &ci), c.expect) << c.name << "/" << c.rate;
    }
    EXPECT_EQ(Count("Factory.TestAlloc -> opus/12000 (ch = 7; pt = 111; AUDIO)"), 1);
    // This line comes from the video case: the log prints that type as UNKNOWN.
    EXPECT_EQ(Count("Factory.TestAlloc -> opus/48000 (ch = 1; pt = 111; UNKNOWN)"), 1);

    pjmedia_codec_info out[32];
    unsigned count = 32;
    ASSERT_EQ(f->op->enum_info(f, &count, out), PJ_SUCCESS);
    EXPECT_EQ(count, 3u);
    // Room for two entries is less than the three codecs, which is fatal rather than a shortened
    // list.
    EXPECT_EXIT(
        {
            unsigned two = 2;
            f->op->enum_info(f, &two, out);
        },
        testing::ExitedWithCode(3),
        ::TestSupport::FatalAssertion("*count >= codecsCount", "PjOpusCodec.cpp", "OpEnumCodecs"));
}

TEST_F(OpusFactory, LegacyInstallsHooksButNoCodec)
{
    // Cleared first, so that the non-null checks below prove this Install set the hooks and not an
    // earlier test.
    g_pjmediaOpusInitHook = nullptr;
    g_pjmediaCodecExtOpHook = nullptr;
    Install({{"legacy", "True"}});
    EXPECT_EQ(m_adapter, nullptr);
    EXPECT_NE(g_pjmediaOpusInitHook, nullptr);
    EXPECT_NE(g_pjmediaCodecExtOpHook, nullptr);
    EXPECT_EQ(Find("opus"), nullptr);
    // PCMU is still found, so the failed opus lookup is not due to an empty codec manager.
    EXPECT_NE(Find("PCMU"), nullptr);
}

TEST_F(OpusFactory, DeallocPurgesQueuedLossReportsAndDestructionReports)
{
    Install();
    const pjmedia_codec_info* ci = Find("opus/48000/1");
    pjmedia_codec *a = nullptr, *b = nullptr;
    ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, ci, &a), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(m_mgr, ci, &b), PJ_SUCCESS);
    // Codec a queues 10, 11 and 12, and b queues 5, making four entries. The values 101 and -1 lie
    // outside the percent range, so they raise BadPerc to 2 and are not queued.
    for (int i = 0; i < 3; ++i) m_adapter->PutRtcpLoss(a->codec_data, 10 + i);
    m_adapter->PutRtcpLoss(b->codec_data, 5);
    m_adapter->PutRtcpLoss(b->codec_data, 101);
    m_adapter->PutRtcpLoss(b->codec_data, -1);
    m_adapter->PutRtcpLoss(reinterpret_cast<void*>(0x1234), 5);  // not a live codec: ignored
    EXPECT_EQ(Factory()->Queue().Size(), 4u);
    EXPECT_EQ(Factory()->Queue().BadPerc(), 2);
    EXPECT_FALSE(m_adapter->GetCodecInfo(reinterpret_cast<void*>(0x1234)));
    EXPECT_FALSE(m_adapter->SetEncoderBitrate(reinterpret_cast<void*>(0x1234), 1000));
    // Still the default FecLoss of 15: the queued reports for a have not changed the encoder's
    // setting.
    EXPECT_EQ(m_adapter->GetCodecInfo(a->codec_data)->text, "EncFec=15%");

    a->op->close(a);
    // Freeing a removes its three reports and leaves b's single one, so no queued entry refers to
    // a freed codec.
    ASSERT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, a), PJ_SUCCESS);
    EXPECT_EQ(Factory()->Queue().Size(), 1u);
    b->op->close(b);
    ASSERT_EQ(pjmedia_codec_mgr_dealloc_codec(m_mgr, b), PJ_SUCCESS);
    EXPECT_EQ(Factory()->Queue().Size(), 0u);

    // Destroying the endpoint also tears down its codec manager and the factory, hence the null
    // Instance. The pointer is cleared because it no longer refers to a live endpoint.
    pjmedia_endpt_destroy(m_endpt);
    m_endpt = nullptr;
    EXPECT_EQ(PjOpus::OpusCodecFactory::Instance(), nullptr);
    m_adapter.reset();
    // The bad value count is still 2 here, as purging the queue does not reset it.
    EXPECT_EQ(Count("RTCP queue warning!! queue size 0; overflow 0; bad perc value 2"), 1);
    EXPECT_EQ(Count("Params cache size "), 1);
}

TEST(OpusRtcpQueue, BoundedWithOverflowCount)
{
    PjOpus::RtcpEventsQueue q;
    int key = 0;
    // The queue holds 129 entries, so the 130th Put overflows once. The modulo keeps the values
    // within the percent range; from 101 upwards they would count as bad.
    for (int i = 0; i < 130; ++i) q.Put(&key, i % 100);
    EXPECT_EQ(q.Size(), 129u);
    EXPECT_EQ(q.Overflow(), 1);
    EXPECT_EQ(*q.Take(&key), 1);  // the oldest (0) was dropped
    // Entries are matched by address, not content: other also holds 0 but finds nothing.
    int other = 0;
    EXPECT_FALSE(q.Take(&other));
}

} // namespace
