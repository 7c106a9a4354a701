#pragma once
#include <string>

#include <QMetaMethod>
#include <QObject>
#include <boost/function.hpp>

namespace Utils {

// Runs a function when a Qt signal of sender fires, queued: the function runs in the
// event loop of the thread that owns this object, never inside the emitting call.
// Misuse is fatal: an empty function ("m_fn"), an empty signal name, an unknown or
// ambiguous method name, a connection Qt refuses ("m_connection").
class QtSignalToFunc : public QObject
{
    Q_OBJECT

public:
    QtSignalToFunc(QObject& sender, const std::string& signalMethod,
                   const boost::function<void()>& fn);
    ~QtSignalToFunc() override;

    // The one method of obj's meta-object named name (signal, slot or invokable).
    static QMetaMethod FindMethod(QObject& obj, const std::string& name);

private slots:
    void OnAction();

private:
    boost::function<void()> m_fn;
    QMetaObject::Connection m_connection;
};

} // namespace Utils
