#include "VdiHalvox/CrashTestHook.h"

#include "iCore/MsgThread.h"

namespace VdiHalvox {

// HOOK POINT: the crash-test timer of the crash-test utilities is not in this tree yet;
// until it is, DoCrashJSON arms nothing. Its timer goes into Impl.
struct CrashTestHook::Impl
{
};

CrashTestHook::CrashTestHook(iCore::MsgThread&) : m_impl(std::make_unique<Impl>()) {}

CrashTestHook::~CrashTestHook() = default;

} // namespace VdiHalvox
