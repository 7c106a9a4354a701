/*
 * Resolves a relative resource name against an ordered list of base locations held by one
 * process-wide object. Initialize builds that object under a mutex, and Instance hands it out
 * afterwards. GetPath passes a name to Search, which normalizes it, joins it to each base in turn
 * and drops candidates of an unwanted kind; GetPath then queues a message about the outcome.
 * Messages gather in m_pending, beginning with the path list that the constructor writes.
 */
#include "AppUtils/Core/ResourcesRouter.h"

#include <mutex>

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "ESS/Assert.h"

namespace AppUtils {

namespace {

std::mutex g_routerMutex;
std::unique_ptr<ResourcesRouter> g_resourceRouterPtr;

constexpr int c_accessLevel = 16;
constexpr int c_warningLevel = 5;

bool IsResourcePath(const QString& p) { return p.startsWith(":/"); }

bool PathExists(const QString& p) { return !p.isEmpty() && QFileInfo::exists(p); }

QString ApplyFilter(const QString& candidate, int filter)
{
    if ((filter & ResourcesRouter::FilterFileSystem) && !IsResourcePath(candidate)) return candidate;
    if ((filter & ResourcesRouter::FilterResources) && IsResourcePath(candidate)) return candidate;
    return QString();
}

} // namespace

void ResourcesRouter::Initialize(const std::vector<std::wstring>& paths)
{
    QStringList list;
    for (const auto& p : paths) list << QString::fromStdWString(p);
    std::lock_guard<std::mutex> lock(g_routerMutex);
    if (!g_resourceRouterPtr) {
        g_resourceRouterPtr = std::make_unique<ResourcesRouter>(list);
        return;
    }
    // List equality counts order, so the same folders in another order are a different set and
    // reach the assertion.
    if (g_resourceRouterPtr->m_paths == list) return;
    ESS_ASSERT(0 && "Second initialization of ResourcesRouter with different path set");
}

ResourcesRouter& ResourcesRouter::Instance()
{
    std::lock_guard<std::mutex> lock(g_routerMutex);
    ESS_ASSERT(g_resourceRouterPtr);
    return *g_resourceRouterPtr;
}

ResourcesRouter::ResourcesRouter(const QStringList& paths) : m_paths(paths)
{
    std::wstring text = L"ResourcesRouter paths: \n";
    for (const auto& p : m_paths) text += L"   " + p.toStdWString() + L"\n";
    Write(text, c_accessLevel);
}

QString ResourcesRouter::Normalize(const QString& path)
{
    QString p = path;
    if (p.startsWith("qrc:///")) p = ":/" + p.mid(7);
    if (p.startsWith("file://")) p = QUrl(p).toLocalFile();
    return p;
}

QString ResourcesRouter::Search(const QString& rawName, int filter) const
{
    const QString name = Normalize(rawName);
    if (name.startsWith(":") || QDir::isAbsolutePath(name)) return ApplyFilter(name, filter);
    for (const auto& base : m_paths) {
        QString candidate = Normalize(base.endsWith('/') ? base + name : base + "/" + name);
        candidate = ApplyFilter(candidate, filter);
        // A candidate of the wrong kind is empty by now, which PathExists rejects, so the search
        // moves on to the next base.
        if (PathExists(candidate)) return candidate;
    }
    return QString();
}

QString ResourcesRouter::GetPath(const std::wstring& name, int filter)
{
    const QString result = Search(QString::fromStdWString(name), filter);
    // Search returns an absolute name untested, so existence is checked here; a missing one is
    // logged as NOT FOUND yet still returned.
    const bool found = PathExists(result);
    std::wstring text = L"GetPath \"" + name + L"\"";
    text += found ? L" -> \"" + result.toStdWString() + L"\"" : std::wstring(L" NOT FOUND");
    text += L", search filter " + std::to_wstring(filter);
    Write(text, found ? c_accessLevel : c_warningLevel);
    return result;
}

void ResourcesRouter::Write(const std::wstring& text, int level)
{
    // No log node is ever attached here: the messages wait in order.
    m_pending.push_back({text, level});
}

} // namespace AppUtils
