/*
 * Routes Qt's log messages to registered hooks and adds text helpers for byte counts and the
 * Windows-1251 code page. The first QtMsgHandler object creates the single Handler and puts
 * MessageFunction in place of the current Qt handler; later objects just add their hook to its
 * list, and each destructor takes its own out. A Qt message then goes through MessageFunction to
 * Handler::Dispatch. Registration, removal and dispatch share that list and g_pHandler, so all
 * three run under GlobalMutex.
 */
#include "Utils/Core/QtMsgHandler.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <QTextCodec>

#include "ESS/Assert.h"
#include "Utils/Core/TextCodecs.h"

namespace Utils {

namespace {

std::recursive_mutex& GlobalMutex()
{
    // Built on first use, so the mutex is ready even for hooks registered by static initialisers
    // of other source files.
    static std::recursive_mutex g_mutex;
    return g_mutex;
}

class Handler
{
public:
    void Register(const QtMsgHandler* pOwner, const QtMsgHandler::Hook& fn)
    {
        ESS_ASSERT(pOwner && fn);
        ESS_ASSERT(Find(pOwner) == m_list.end());
        m_list.emplace_back(pOwner, fn);
    }

    void Unregister(const QtMsgHandler* pOwner)
    {
        auto i = Find(pOwner);
        ESS_ASSERT(i != m_list.end());
        m_list.erase(i);
    }

    void Dispatch(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (m_list.empty()) {
            m_prev(type, context, text);
            return;
        }
        // A hook may register or remove hooks re-entrantly: walk a copy.
        const auto hooks = m_list;
        // Because the copy is fixed, a hook added meanwhile first sees a later message, and one
        // removed meanwhile is still called for this one.
        for (const auto& item : hooks) {
            QtMsgHandler::Msg msg{type, &context, text};
            if (item.second(msg) != QtMsgHandler::Continue) break;
        }
    }

    QtMessageHandler m_prev = nullptr;

private:
    using Item = std::pair<const QtMsgHandler*, QtMsgHandler::Hook>;

    std::vector<Item>::iterator Find(const QtMsgHandler* pOwner)
    {
        return std::find_if(m_list.begin(), m_list.end(),
                            [pOwner](const Item& i) { return i.first == pOwner; });
    }

    std::vector<Item> m_list;
};

Handler* g_pHandler = nullptr;  // under the global mutex; never destroyed

void MessageFunction(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    std::lock_guard<std::recursive_mutex> lock(GlobalMutex());
    ESS_ASSERT(g_pHandler);
    g_pHandler->Dispatch(type, context, text);
}

} // namespace

QtMsgHandler::QtMsgHandler(const Hook& hook)
{
    std::lock_guard<std::recursive_mutex> lock(GlobalMutex());
    if (!g_pHandler) {
        auto* h = new Handler();
        // From here on other threads can enter MessageFunction; they wait on the mutex held here,
        // so they find g_pHandler already set.
        h->m_prev = qInstallMessageHandler(&MessageFunction);
        ESS_ASSERT(h->m_prev);
        g_pHandler = h;
    }
    g_pHandler->Register(this, hook);
}

QtMsgHandler::~QtMsgHandler()
{
    std::lock_guard<std::recursive_mutex> lock(GlobalMutex());
    ESS_ASSERT(g_pHandler != 0);
    g_pHandler->Unregister(this);
}

QString QtMsgHandler::Msg::Location() const
{
    ESS_ASSERT(m_pContext != 0);
    QString res;
    if (m_pContext->file) res = QString("%1:%2").arg(m_pContext->file).arg(m_pContext->line);
    if (m_pContext->function) {
        if (!res.isEmpty()) res += " ";
        res += QString("%1").arg(m_pContext->function);
    }
    return res;
}

QString QtMsgHandler::Msg::Category() const
{
    ESS_ASSERT(m_pContext != 0);
    return QString("%1").arg(m_pContext->category);
}

void LockGlobalMutex() { GlobalMutex().lock(); }
void UnlockGlobalMutex() { GlobalMutex().unlock(); }

QString BytesToText(qint64 count, int base, int precision, const QString& format)
{
    ESS_ASSERT(base > 1);
    if (count < base) return format.arg(count).arg(QString());
    static const char units[] = "KMGTP";
    qint64 divisor = base;
    int index = 0;
    // count / divisor >= base implies divisor * base <= count, so the product cannot overflow.
    // 1048576 with base 1024: 1024 >= 1024 moves on to divisor 1048576 and "M", giving 1. Index 4
    // is the last letter.
    while (count / divisor >= base && index < 4) {
        divisor *= base;
        ++index;
    }
    const double value = double(count) / double(divisor);
    return format.arg(QString::number(value, 'f', precision)).arg(QChar(units[index]));
}

std::string QStringToCp1251(const QString& text, bool forConsole)
{
    QTextCodec* codec = QTextCodec::codecForName(Codecs::Windows1251);
    ESS_ASSERT(codec != 0);
    QByteArray bytes = codec->fromUnicode(text);
    std::string res(bytes.constData(), size_t(bytes.size()));
    if (forConsole) {
        for (char& c : res) {
            const unsigned char b = static_cast<unsigned char>(c);
            // Code page 866 holds these letters in two separate runs: 0xC0-0xEF go to 0x80-0xAF
            // and 0xF0-0xFF to 0xE0-0xEF, e.g. 0xC0 becomes 0x80. Other bytes stay as they are.
            if (b >= 0xC0 && b <= 0xEF) c = char(b - 0x40);
            else if (b >= 0xF0) c = char(b - 0x10);
        }
    }
    return res;
}

} // namespace Utils
