#pragma once
// An initialised runtime with an endpoint (1 worker) and a caching pool.
#include <gtest/gtest.h>

#include "PjMediaCore/pjmedia.h"

namespace PjTest {

// The manager's first codec matching id ("PCMU", "opus/48000/2"...); null when none.
inline const pjmedia_codec_info* FindCodec(pjmedia_codec_mgr* mgr, const char* id)
{
    const pjmedia_codec_info* info[4];
    unsigned n = 4;
    pj_str_t s = pj_str(const_cast<char*>(id));
    if (pjmedia_codec_mgr_find_codecs_by_id(mgr, &s, &n, info, nullptr) != PJ_SUCCESS) return nullptr;
    return info[0];
}

// The default parameters of the codec matching id; false when there is none.
inline bool DefaultParam(pjmedia_codec_mgr* mgr, const char* id, pjmedia_codec_param& p)
{
    const pjmedia_codec_info* info = FindCodec(mgr, id);
    return info && pjmedia_codec_mgr_get_default_param(mgr, info, &p) == PJ_SUCCESS;
}

class CoreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
        ASSERT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
        m_mgr = pjmedia_endpt_get_codec_mgr(m_endpt);
    }
    void TearDown() override
    {
        if (m_endpt) {
            EXPECT_EQ(pjmedia_endpt_destroy(m_endpt), PJ_SUCCESS);
        }
        pj_caching_pool_destroy(&m_cp);
        pj_shutdown();
    }
    // "name/rate/channels" of every registered codec, in the manager's order.
    std::vector<std::string> CodecIds()
    {
        pjmedia_codec_info info[PJMEDIA_CODEC_MGR_MAX_CODECS];
        unsigned n = PJMEDIA_CODEC_MGR_MAX_CODECS;
        EXPECT_EQ(pjmedia_codec_mgr_enum_codecs(m_mgr, &n, info, nullptr), PJ_SUCCESS);
        std::vector<std::string> ids;
        for (unsigned i = 0; i < n; ++i) {
            char id[64];
            ids.push_back(pjmedia_codec_info_to_id(&info[i], id, sizeof(id)));
        }
        return ids;
    }
    const pjmedia_codec_info* Find(const char* id) { return FindCodec(m_mgr, id); }

    pj_caching_pool m_cp{};
    pjmedia_endpt* m_endpt = nullptr;
    pjmedia_codec_mgr* m_mgr = nullptr;
};

// The runtime with every built-in codec registered, and a pool of the endpoint.
class CodecFixture : public CoreFixture
{
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
        m_pool = pjmedia_endpt_create_pool(m_endpt, "test", 4096, 1024);
    }
    void TearDown() override
    {
        if (m_pool) pj_pool_release(m_pool);
        m_pool = nullptr;
        CoreFixture::TearDown();
    }

    pj_pool_t* m_pool = nullptr;
};

}  // namespace PjTest
