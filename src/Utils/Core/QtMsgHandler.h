#pragma once
#include <string>

#include <QString>
#include <QtGlobal>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

namespace Utils {

// A registration of one hook on Qt's process-wide message handler. The first
// registration installs the handler, which stays for the life of the process. Hooks see
// each Qt message in registration order, on the thread that produced it, under the
// process-wide recursive mutex of Utils (so a hook may log or take the mutex again);
// a hook that returns Stop hides the message from later hooks. While no hook is
// registered the previously installed Qt handler gets the messages; while any is, it
// gets none. Fatal: an empty hook, destroying a registration that is not listed.
class QtMsgHandler : boost::noncopyable
{
public:
    enum HookResult { Stop = 0, Continue = 1 };

    // Valid only during the hook call.
    struct Msg
    {
        QtMsgType m_type;
        const QMessageLogContext* m_pContext;
        QString m_text;

        // "file:line function", each part only when known.
        QString Location() const;
        QString Category() const;
    };

    using Hook = boost::function<HookResult(const Msg&)>;

    explicit QtMsgHandler(const Hook& hook);
    ~QtMsgHandler();
};

// The process-wide recursive mutex of Utils (Qt message hooks, console printing).
void LockGlobalMutex();
void UnlockGlobalMutex();

class GlobalMutexGuard : boost::noncopyable
{
public:
    GlobalMutexGuard() { LockGlobalMutex(); }
    ~GlobalMutexGuard() { UnlockGlobalMutex(); }
};

// count with a unit letter of "KMGTP" (powers of base), e.g. 1536, 1024, 1, "%1%2" -> 1.5K;
// below base the bare count.
QString BytesToText(qint64 count, int base, int precision, const QString& format);

// text in the Windows-1251 code page; forConsole moves the Cyrillic letters to their
// places in code page 866.
std::string QStringToCp1251(const QString& text, bool forConsole);

} // namespace Utils
