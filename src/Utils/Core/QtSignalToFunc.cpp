/*
 * Ties a signal picked by name at run time to a stored function by finding the signal and the
 * object's own OnAction slot in the Qt meta-objects and joining them with a queued connection.
 */
#include "Utils/Core/QtSignalToFunc.h"

#include <QMetaObject>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

QtSignalToFunc::QtSignalToFunc(QObject& sender, const std::string& signalMethod,
                               const boost::function<void()>& fn)
    : m_fn(fn)
{
    ESS_ASSERT(m_fn);
    ESS_ASSERT(!signalMethod.empty());
    QMetaMethod slot = FindMethod(*this, "OnAction");
    QMetaMethod signal = FindMethod(sender, signalMethod);
    m_connection = QObject::connect(&sender, signal, this, slot, Qt::QueuedConnection);
    ESS_ASSERT(m_connection);
}

QtSignalToFunc::~QtSignalToFunc() = default;

QMetaMethod QtSignalToFunc::FindMethod(QObject& obj, const std::string& name)
{
    const QMetaObject* meta = obj.metaObject();
    QMetaMethod found;
    bool haveFound = false;
    // The walk covers inherited methods too and does not stop at the first match, so overloads
    // sharing a name are caught as duplicates instead of being picked by order.
    for (int i = 0; i < meta->methodCount(); ++i) {
        QMetaMethod m = meta->method(i);
        ESS_ASSERT(m.isValid());
        if (m.name().toStdString() != name) continue;
        if (haveFound) ESS_HALT(L"Duplicate method: " + Utf8ToUnicode(name));
        found = m;
        haveFound = true;
    }
    if (!haveFound) ESS_HALT(L"Method not found: " + Utf8ToUnicode(name));
    return found;
}

void QtSignalToFunc::OnAction() { m_fn(); }

} // namespace Utils
