#include "AppStart/AppStart.h"

#include <QtGlobal>

#include "AppUtils/Core/AppConfigInstance.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/ExceptionHook.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/DebugLogFile.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/ExeName.h"

namespace {

using TagMap = std::map<int, std::shared_ptr<KtLogV2::Tag>>;

// Built by its delayed initialiser and never freed: the hook may run until the end.
TagMap* g_qtTags = nullptr;

const Utils::DelayInitRegistrar g_qtTagsInit(
    [] {
        auto* tags = new TagMap();
        auto set = [tags](QtMsgType type, std::int16_t level, const char* name) {
            (*tags)[int(type)] = std::make_shared<KtLogV2::Tag>(level, std::string(name));
        };
        set(QtInfoMsg, 7, "QtInfo");
        set(QtDebugMsg, 7, "QtDebug");
        set(QtWarningMsg, 5, "QtWarning");
        set(QtCriticalMsg, 2, "QtCritical");
        set(QtFatalMsg, 2, "QtFatal");
        g_qtTags = tags;
    },
    0);

KtLogV2::Log& QtMsgLog()
{
    static KtLogV2::Log* p = new KtLogV2::Log(KtLogV2::RootLog(), "QtMsg");
    return *p;
}

KtLogV2::Log& EssLog()
{
    static KtLogV2::Log* p = new KtLogV2::Log(KtLogV2::RootLog(), "ESS");
    return *p;
}

// The nodes exist from static initialisation on, as the other static nodes do.
const bool g_nodesMade = (QtMsgLog(), EssLog(), true);

// Logs every exception and failed assertion that passes the hook chain, unless it
// says it is not to be traced.
class AppExceptionHook : public ESS::ExceptionHook
{
public:
    void Hook(const ESS::BaseException* pE) override
    {
        ESS_ASSERT(pE != 0);
        if (dynamic_cast<const ESS::INonTraceable*>(pE)) return;
        EssLog().Put(KtLogV2::StdTags::Error, pE->FullText(), true);
    }
};

class VirtDest : public Utils::IVirtualDestroy
{
public:
    VirtDest() : m_qt(&QtMsgHook) {}

private:
    // Members go in reverse order: the Qt registration first, then the exception hook.
    AppExceptionHook m_hook;
    Utils::QtMsgHandler m_qt;
};

void AppStartBanner()
{
    Utils::DebugLogFile::WriteNarrow(std::string(), false);
    Utils::DebugLogFile::WriteNarrow(std::string(36, '-'), false);
    Utils::DebugLogFile::WriteNarrow(std::string(), false);
    Utils::DebugLogFile::WriteNarrow(std::string(" Started..."), true);
    Utils::DebugLogFile::Write(L"ARGS:\n" + Utils::ExeName::Instance().Dump(), false);
    Utils::DebugLogFile::WriteNarrow(std::string(), false);
}

} // namespace

const TagMap* QtTags() { return g_qtTags; }

Utils::QtMsgHandler::HookResult QtMsgHook(const Utils::QtMsgHandler::Msg& msg)
{
    ESS_ASSERT(g_qtTags);
    auto it = g_qtTags->find(int(msg.m_type));
    const KtLogV2::Tag& tag = it != g_qtTags->end() ? *it->second : KtLogV2::StdTags::Info;
    KtLogV2::Log& log = QtMsgLog();
    if (log.Active(tag)) {
        QString text = msg.m_text;
        const QString location = msg.Location();
        if (!location.isEmpty()) text += " @ " + location;
        const QString category = msg.Category();
        if (!category.isEmpty() && category != "default") text = "[" + category + "] " + text;
        log.Put(tag, text.toStdWString(), false);
    }
    return Utils::QtMsgHandler::Continue;
}

std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[])
{
    // A plug-in opened again runs this once more in the same process: the record and
    // the initialisers of the first open stay.
    if (!Utils::ExeName::Exists()) Utils::ExeName::Init(argc, argv, "{", "}");
    AppUtils::LoadingLog().Add(KtLogV2::StdTags::Info, "main()");
    qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray("-1"));
    if (!Utils::DelayInitHost::Instance().InitDone()) Utils::DelayInitHost::Instance().DoInit();
    auto holder = std::make_unique<VirtDest>();
    AppStartBanner();
    return holder;
}
