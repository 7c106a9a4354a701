/*
 * Sets up a PJMEDIA endpoint beside an Opus adapter, so that a test can look up codecs and count
 * log records. Install has to run first: it stores the codec manager that Find searches and gives
 * the adapter the capturing log that Lines and Count read. TearDown then releases the endpoint,
 * the adapter, the pool and pjlib, in that order.
 */
#pragma once
// An endpoint with the Opus adapter installed and a log that keeps every record.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KtLogV2/tests/LogTestRoot.h"
#include "PjMediaCore/pjmedia.h"
#include "PjMediaCore/tests/CoreFixture.h"
#include "PjOpus/PjOpusCodecFactory.h"
#include "KtLogV2/tests/LogLines.h"

namespace PjOpusTest {

class OpusFixture : public ::testing::Test
{
protected:
    // A failed ASSERT returns from Install only; the test body goes on, perhaps with m_mgr still
    // null.
    void Install(const std::map<std::string, std::string>& options = {})
    {
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
        m_adapter = PjOpus::CreateOpusCodec(PjOpus::OpusCodecInitParams{m_logs.R(), nullptr, options});
        ASSERT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
        m_mgr = pjmedia_endpt_get_codec_mgr(m_endpt);
    }
    void TearDown() override
    {
        // Null when Install stopped early. The endpoint was made from m_cp's factory, so it goes
        // before the pool.
        if (m_endpt) EXPECT_EQ(pjmedia_endpt_destroy(m_endpt), PJ_SUCCESS);
        m_adapter.reset();
        pj_caching_pool_destroy(&m_cp);
        pj_shutdown();
    }
    PjOpus::OpusCodecFactory* Factory() { return PjOpus::OpusCodecFactory::Instance(); }

    const pjmedia_codec_info* Find(const char* id) { return PjTest::FindCodec(m_mgr, id); }
    std::vector<std::string> Lines() const { return m_logs.Lines(); }
    // Records whose "<tag>|<path>|<message>" contains every part.
    int Count(const std::string& part) const { return int(KtLogV2::TestSupport::Find(m_logs, part).size()); }

    KtLogV2::TestSupport::CapturingRoot m_logs;
    pj_caching_pool m_cp{};
    pjmedia_endpt* m_endpt = nullptr;
    pjmedia_codec_mgr* m_mgr = nullptr;
    std::unique_ptr<PjOpus::IOpusCodec> m_adapter;
};

// "name = value; ..." of an fmtp list.
inline std::string Fmtp(const pjmedia_codec_fmtp& f)
{
    std::string s;
    for (unsigned i = 0; i < f.cnt; ++i) {
        if (i) s += "; ";
        // pj_str_t carries a length and need not end in a null, hence slen. Two parameters give
        // "a=1; b=2", an empty list an empty string.
        s += std::string(f.param[i].name.ptr, size_t(f.param[i].name.slen)) + "=" +
             std::string(f.param[i].val.ptr, size_t(f.param[i].val.slen));
    }
    return s;
}

} // namespace PjOpusTest
