/*
 * Ties a configured crash timer to the engine thread for as long as the hook lives.
 */
#include "VdiHalvox/CrashTestHook.h"

#include "AppUtils/Core/AppConfigInstance.h"
#include "CrashReporterTestUtils/DoCrashJsonTimer.h"
#include "iCore/MsgThread.h"

namespace VdiHalvox {

struct CrashTestHook::Impl
{
    explicit Impl(iCore::MsgThread& thread) : timer(thread, AppUtils::AppConfigInstance()) {}
    CrashReporterTestUtils::DoCrashJsonTimer timer;
};

CrashTestHook::CrashTestHook(iCore::MsgThread& engineThread) : m_impl(std::make_unique<Impl>(engineThread)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
CrashTestHook::~CrashTestHook() = default;

} // namespace VdiHalvox
