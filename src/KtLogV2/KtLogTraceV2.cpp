/*
 * Writes a message together with the source location of its call, optionally just the first time
 * that location comes up. Both Trace overloads meet in one template that checks the level and the
 * once rule before it builds any text, then hands the prefixed wide string to the log. The
 * registry of locations belongs to a log root, which a test may replace through an atomic pointer.
 */
#include "KtLogV2/KtLogTraceV2.h"

#include <atomic>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/StringUtils.h"

namespace KtLogV2 {

namespace {

std::atomic<LogRoot*> g_testRoot{nullptr};

void EraseAll(std::string& s, const std::string& what)
{
    // The search resumes at the erase position, so "../../a" loses both prefixes. The pattern must
    // not be empty: it would match without end.
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

template<class TChar>
void DoTrace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag, const TChar* pMsg)
{
    ESS_ASSERT(pMsg != 0);
    // The level check comes first: CheckOnce records the location, and a disabled tag must not use
    // that up.
    if (!log.Active(tag) || !Tracer::CheckOnce(location, once, log)) return;
    std::wstring text = Utils::Utf8ToUnicode(Tracer::LocationPrefix(location));
    if constexpr (std::is_same_v<TChar, char>) text += Utils::Utf8ToUnicode(pMsg);
    else text += pMsg;
    log.Put(tag, text, false);
}

} // namespace

void Tracer::Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag, const char* pMsg)
{
    DoTrace(location, once, log, tag, pMsg);
}

void Tracer::Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag, const wchar_t* pMsg)
{
    DoTrace(location, once, log, tag, pMsg);
}

bool Tracer::CheckOnce(const ESS::CppLocation& location, bool once, const Log& log)
{
    if (!once) return true;
    LogRoot* root = g_testRoot.load();
    return (root ? *root : GetLogRoot()).TraceOnceCheck(location, log);
}

std::string Tracer::LocationText(const ESS::CppLocation& location)
{
    std::string s = location.ToString();
    EraseAll(s, "..\\");
    EraseAll(s, "../");
    return "@\"" + s + "\"";
}

std::string Tracer::LocationPrefix(const ESS::CppLocation& location) { return LocationText(location) + " "; }

void Tracer::SetRootForTest(LogRoot* root) { g_testRoot = root; }

} // namespace KtLogV2
