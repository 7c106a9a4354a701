#pragma once
#include <string>

#include "ESS/CppLocation.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogTagV2.h"

namespace KtLogV2 {

class LogRoot;

// A log line prefixed with the source location of its call, optionally written only the
// first time that location is reached in the process (conditions that repeat on every
// call of a busy path). Any thread. The message is written as it stands: no "{}"
// formatting. The registry is the process log root's (GetLogRoot), or the one given.
class Tracer
{
public:
    // Fatal "pMsg != 0" for a null message. A disabled level neither writes nor uses up
    // the location's first time.
    static void Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag, const char* pMsg);
    static void Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag,
                      const wchar_t* pMsg);
    // True when the line is to be written: always without once, else the first time.
    static bool CheckOnce(const ESS::CppLocation& location, bool once, const Log& log);
    // "@\"<location without ..\\ and ../>\"" and the same with a trailing blank.
    static std::string LocationText(const ESS::CppLocation& location);
    static std::string LocationPrefix(const ESS::CppLocation& location);

    // Tests: the root whose registry is used (null: the process root).
    static void SetRootForTest(LogRoot* root);
};

} // namespace KtLogV2

// Traces at the call site: KT_TRACE(once, log, tag, message).
#define KT_TRACE(once, log, tag, msg) ::KtLogV2::Tracer::Trace(ESS_HERE, (once), (log), (tag), (msg))
