#pragma once
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

namespace KtLogV2 { class Log; class Tag; }

namespace AppUtils {

// Finds a resource by a relative name in an ordered list of locations: Qt resource
// paths (":/...") and file-system folders. One process-wide router; Initialize and
// Instance are locked, lookups are not (the set-up thread uses them).
class ResourcesRouter
{
public:
    // Which kinds of result a lookup may return.
    enum SearchFilter
    {
        FilterResources = 1,    // ":/..."
        FilterFileSystem = 2,
        FilterAll = 3,
    };

    // Creates the router; the same list again does nothing, another list is fatal
    // ("Second initialization of ResourcesRouter with different path set").
    static void Initialize(const std::vector<std::wstring>& paths);
    // Fatal before Initialize ("g_resourceRouterPtr").
    static ResourcesRouter& Instance();

    // The first existing candidate (an absolute name is returned as it is, without an
    // existence test), or an empty text. Logs the outcome with the "Access" tag, or at
    // Warning when nothing exists.
    QString GetPath(const std::wstring& name, int filter);

    // "qrc:///x" -> ":/x"; "file://..." -> the local path of the URL.
    static QString Normalize(const QString& path);

    const QStringList& Paths() const { return m_paths; }

    struct Message
    {
        std::wstring text;
        int level;   // 16: "Access"; 5: Warning
    };
    // What the router wanted to log while no log node is attached (none is, here).
    const std::vector<Message>& PendingMessages() const { return m_pending; }

    explicit ResourcesRouter(const QStringList& paths);

private:
    QString Search(const QString& name, int filter) const;
    void Write(const std::wstring& text, int level);

    std::vector<Message> m_pending;
    QStringList m_paths;
};

} // namespace AppUtils
