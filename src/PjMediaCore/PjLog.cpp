// The core's log: one hook, a level and a decoration; delivered on the caller's thread.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "PjMediaCore/pjlib.h"

namespace {
// The three settings are separate atomics that pj_log_va loads one by one, so a change made during
// a message may apply to part of it. While the hook is null, messages are dropped.
std::atomic<pj_log_func*> g_logFunc{nullptr};
std::atomic<int> g_logLevel{5};
std::atomic<unsigned> g_logDecor{PJ_LOG_HAS_SENDER | PJ_LOG_HAS_NEWLINE};
constexpr int kSenderWidth = 22;
constexpr size_t kMaxMsg = 4000;

// The texts are all six characters wide, so the columns after them line up.
const char* LevelText(int level)
{
    static const char* texts[] = {"FATAL:", "ERROR:", " WARN:", " INFO:", "DEBUG:", "TRACE:", "DETRC:"};
    return (level >= 0 && level <= 6) ? texts[level] : "?????:";
}
}  // namespace

extern "C" {
void pj_log_set_log_func(pj_log_func* func) { g_logFunc.store(func); }
pj_log_func* pj_log_get_log_func(void) { return g_logFunc.load(); }
void pj_log_set_level(int level) { g_logLevel.store(level); }
int pj_log_get_level(void) { return g_logLevel.load(); }
void pj_log_set_decor(unsigned decor) { g_logDecor.store(decor); }
unsigned pj_log_get_decor(void) { return g_logDecor.load(); }

void pj_log_va(const char* sender, int level, const char* format, va_list marker)
{
    // Higher numbers mean more detail, and the set level itself still passes. Both early returns
    // come before any formatting, so a suppressed message costs little.
    if (level > g_logLevel.load()) return;
    pj_log_func* fn = g_logFunc.load();
    if (!fn) return;
    const unsigned decor = g_logDecor.load();
    char buf[kMaxMsg + 200];
    size_t len = 0;
    auto room = [&] { return sizeof(buf) - len; };
    // snprintf returns the length it wanted, not what it wrote. With 10 bytes of room and a result
    // of 25, len grows by 9 and stops on the terminator, where the next piece starts. A negative
    // result adds nothing.
    auto add = [&](int n) {
        if (n > 0) len += static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room() - 1;
    };
    if (decor & (PJ_LOG_HAS_TIME | PJ_LOG_HAS_YEAR | PJ_LOG_HAS_MONTH | PJ_LOG_HAS_DAY_OF_MON)) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        tm t;
        localtime_r(&tv.tv_sec, &t);
        if (decor & PJ_LOG_HAS_YEAR) add(std::snprintf(buf + len, room(), "%04d", t.tm_year + 1900));
        if (decor & PJ_LOG_HAS_MONTH) add(std::snprintf(buf + len, room(), "-%02d", t.tm_mon + 1));
        if (decor & PJ_LOG_HAS_DAY_OF_MON) add(std::snprintf(buf + len, room(), "-%02d", t.tm_mday));
        if (decor & PJ_LOG_HAS_TIME) {
            // The leading space separates the time from a date and is left out when no date part
            // was written.
            add(std::snprintf(buf + len, room(), "%s%02d:%02d:%02d", len ? " " : "", t.tm_hour, t.tm_min, t.tm_sec));
            if (decor & PJ_LOG_HAS_MICRO_SEC) add(std::snprintf(buf + len, room(), ".%06ld", long(tv.tv_usec)));
        }
        add(std::snprintf(buf + len, room(), " "));
    }
    if (decor & PJ_LOG_HAS_LEVEL_TEXT) add(std::snprintf(buf + len, room(), "%s ", LevelText(level)));
    if (decor & PJ_LOG_HAS_SENDER) add(std::snprintf(buf + len, room(), "%*s ", kSenderWidth, sender ? sender : ""));
    if (decor & PJ_LOG_HAS_THREAD_ID)
        add(std::snprintf(buf + len, room(), "[%ld] ", static_cast<long>(syscall(SYS_gettid))));
    // The message itself; a cut message is marked so that it is never taken for whole.
    const size_t before = len;
    const int n = std::vsnprintf(buf + len, kMaxMsg, format, marker);
    if (n > 0) {
        // The limit includes the terminator: a message of 3999 bytes stays whole, one of 5000
        // keeps 3999 and gets the dots.
        len += static_cast<size_t>(n) < kMaxMsg ? static_cast<size_t>(n) : kMaxMsg - 1;
        if (static_cast<size_t>(n) >= kMaxMsg) add(std::snprintf(buf + len, room(), "..."));
    }
    (void)before;
    if (decor & PJ_LOG_HAS_CR) add(std::snprintf(buf + len, room(), "\r"));
    if (decor & PJ_LOG_HAS_NEWLINE) add(std::snprintf(buf + len, room(), "\n"));
    // buf is on this stack frame, so the hook must copy what it wants to keep. The length leaves
    // out the terminator.
    fn(level, buf, static_cast<int>(len));
}

void pj_log_write_fmt(const char* sender, int level, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    pj_log_va(sender, level, format, ap);
    va_end(ap);
}

// Defines one function for each level from 1 to 6. Variable arguments cannot be passed on
// directly, so each opens its own va_list and hands it to pj_log_va.
#define KT_PJ_LOG_WRAPPER(n)                                          \
    void pj_log_wrapper_##n(const char* sender, const char* format, ...) \
    {                                                                 \
        va_list ap;                                                   \
        va_start(ap, format);                                         \
        pj_log_va(sender, n, format, ap);                             \
        va_end(ap);                                                   \
    }
KT_PJ_LOG_WRAPPER(1)
KT_PJ_LOG_WRAPPER(2)
KT_PJ_LOG_WRAPPER(3)
KT_PJ_LOG_WRAPPER(4)
KT_PJ_LOG_WRAPPER(5)
KT_PJ_LOG_WRAPPER(6)
}  // extern "C"
