#pragma once
// Internal layout of the endpoint and its codec manager.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PjMediaCore/EventLoop.h"
#include "PjMediaCore/pjmedia_codec.h"

struct pjmedia_codec_mgr {
    struct Entry {
        pjmedia_codec_info info;
        char name[32];
        unsigned prio;
        pjmedia_codec_factory* factory;
    };
    pjmedia_endpt* endpt = nullptr;
    std::vector<pjmedia_codec_factory*> factories;  // registration order
    Entry codecs[PJMEDIA_CODEC_MGR_MAX_CODECS];      // by priority, then registration
    unsigned count = 0;
    // Built-in codec families registered on this manager and the objects to
    // free once every factory's destroy has run.
    std::set<std::string> families;
    std::vector<std::function<void()>> cleanups;

    void Destroy();
};

struct pjmedia_endpt {
    pj_pool_factory* pf = nullptr;
    pj_pool_t* pool = nullptr;
    std::unique_ptr<pj_ioqueue_t> loop;
    unsigned threads = 0;
    pjmedia_codec_mgr mgr;
};

namespace PjMediaCore {
// Registers a built-in family once per endpoint: PJ_EEXISTS on the second call.
// make() builds the factory, registers it and returns its status; cleanup
// frees it at endpoint destruction.
pj_status_t RegisterFamily(pjmedia_endpt* endpt, const char* family,
                           const std::function<pj_status_t(pjmedia_codec_mgr*)>& make);
}  // namespace PjMediaCore
