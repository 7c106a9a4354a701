#include "AppStart/AppStart.h"

#include <map>

#include <QString>
#include <QtGlobal>

#include "AppUtils/AppConfigInstance.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/ExceptionHook.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/DebugLogFile.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/QtMsgHandler.h"

namespace {

using namespace KtLogV2::StdTags;

// Logs every traceable exception on the "ESS" node before its handling goes on.
class AppExceptionHook : public ESS::ExceptionHook
{
public:
    void Hook(const ESS::BaseException* pE) override
    {
        ESS_ASSERT(pE != 0);
        if (dynamic_cast<const ESS::INonTraceable*>(pE)) return;
        static KtLogV2::Log* log = new KtLogV2::Log(KtLogV2::RootLog(), "ESS");
        log->Put(Error, pE->FullText(), false);
    }
};

Utils::QtMsgHandler::HookResult QtMsgHook(const Utils::QtMsgHandler::Msg& m)
{
    static KtLogV2::Log* log = new KtLogV2::Log(KtLogV2::RootLog(), "QtMsg");
    static const KtLogV2::Tag debug(KtLogV2::c_levelUser, "QtDebug"), warning(KtLogV2::StdTags::Warning.Level(), "QtWarning"),
        critical(KtLogV2::StdTags::Error.Level(), "QtCritical"), fatal(KtLogV2::StdTags::Error.Level(), "QtFatal"),
        info(KtLogV2::StdTags::Info.Level(), "QtInfo");
    const KtLogV2::Tag* tag = &KtLogV2::StdTags::Info;
    switch (m.m_type) {
    case QtDebugMsg: tag = &debug; break;
    case QtWarningMsg: tag = &warning; break;
    case QtCriticalMsg: tag = &critical; break;
    case QtFatalMsg: tag = &fatal; break;
    case QtInfoMsg: tag = &info; break;
    }
    if (log->Active(*tag)) {
        QString text = m.m_text;
        const QString location = m.Location();
        if (!location.isEmpty()) text += " @ " + location;
        const QString category = m.Category();
        if (!category.isEmpty() && category != "default") text = "[" + category + "] " + text;
        log->Put(*tag, text.toStdWString(), false);
    }
    return Utils::QtMsgHandler::Continue;
}

class VirtDest : public Utils::IVirtualDestroy
{
public:
    VirtDest() : m_qt(&QtMsgHook) {}

private:
    AppExceptionHook m_hook;  // registered on construction
    Utils::QtMsgHandler m_qt;
};

} // namespace

std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[])
{
    if (!Utils::ExeName::Exists()) Utils::ExeName::Init(argc, argv, "{", "}");
    AppUtils::LoadingLog().Add(Info, "main()");
    qputenv("QT_BEARER_POLL_TIMEOUT", "-1");
    if (!Utils::DelayInitHost::Instance().InitDone()) Utils::DelayInitHost::Instance().DoInit();
    auto holder = std::make_unique<VirtDest>();
    Utils::DebugLogFile::Write(std::wstring(), false);
    Utils::DebugLogFile::Write(std::wstring(36, L'-'), false);
    Utils::DebugLogFile::Write(std::wstring(), false);
    Utils::DebugLogFile::Write(std::wstring(L" Started..."), true);
    Utils::DebugLogFile::Write(L"ARGS:\n" + Utils::ExeName::Instance().Dump(), false);
    Utils::DebugLogFile::Write(std::wstring(), false);
    return holder;
}
