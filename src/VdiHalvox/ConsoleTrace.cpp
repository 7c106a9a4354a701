/*
 * Sends a console message to the root log and to standard output in one locked step.
 */
#include "VdiHalvox/ConsoleTrace.h"

#include <iostream>

#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/QtMsgHandler.h"
#include "Utils/Core/StringUtils.h"

namespace VdiHalvox {

namespace {

const KtLogV2::Tag g_conTag(5, "con");

} // namespace

const KtLogV2::Tag& ConsoleTag() { return g_conTag; }

void ConsoleTrace(const std::string& text)
{
    // Held across both writes, so the log and the output show messages in the same order.
    Utils::GlobalMutexGuard lock;
    KtLogV2::RootLog().Put(g_conTag, Utils::Utf8ToUnicode(text), true);
    std::cout << text << std::endl;
}

} // namespace VdiHalvox
