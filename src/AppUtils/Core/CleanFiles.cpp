/*
 * Thins out a folder tree by a rule with a count limit, a size limit and two name patterns. A rule
 * may be parsed from JSON; a run then validates it, opens the root, gathers candidates
 * recursively, sorts them newest first and spends both limits in that order, so the older entries
 * are the ones that fall outside. Candidates share ownership of their parent folder's descriptor,
 * which keeps it open from the scan until the list is dropped. With both limits at zero nothing is
 * deleted.
 */
#include "AppUtils/Core/CleanFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/JsonNode.h"
#include "Utils/Core/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils {

namespace {

class TagCleanFiles : public KtLogV2::UserTag {};
const TagCleanFiles g_tagCleanFiles;

// An open folder of the tree. The walk and the deletions go through these descriptors,
// never through paths again: a folder swapped for a link after it was checked is not
// followed, and nothing outside the tree is deleted.
struct Dir
{
    // Takes ownership of a descriptor that the caller has already checked. Copying is forbidden
    // because two objects would close the same number twice.
    explicit Dir(int f) : fd(f) {}
    ~Dir() { ::close(fd); }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    int fd;
};

struct Candidate
{
    std::time_t time;
    std::shared_ptr<const Dir> dir;  // the folder that holds the entry
    std::string name;                // the entry's name in it
    fs::path path;                   // for the log only
};

bool Found(const QRegExp& rx, const QString& name)
{
    QRegExp copy(rx);   // indexIn keeps match state
    // The pattern may match anywhere in the name: "log" finds "app.log.1". A rule meant for whole
    // names needs ^ and $.
    return copy.indexIn(name) != -1;
}

void Scan(const std::shared_ptr<const Dir>& dir, const fs::path& folder, const CleanFilesRule& rule,
          std::vector<Candidate>& out)
{
    KtLogV2::Log& log = KtLogV2::RootLog();
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing uses
    // a duplicate; dir->fd must stay open for the later look-ups and deletions.
    const int listFd = ::fcntl(dir->fd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return;
    }
    // All names are read before any subfolder is entered, so the listing's descriptor is closed
    // again before the recursion opens more.
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);

    for (const auto& name : names) {
        const fs::path entry = folder / name;
        struct stat st{};
        if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A link may lead anywhere: it is never followed and never deleted.
        if (S_ISLNK(st.st_mode)) {
            log.Add(g_tagCleanFiles, L"Skip file: {}", entry.wstring());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder has become a link since the check
            // above. After a failed open the contents are left out, but the folder itself still
            // goes on to the name tests.
            const int sub = ::openat(dir->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) Scan(std::make_shared<const Dir>(sub), entry, rule, out);
        }

        const QString qname = QString::fromStdWString(fs::path(name).wstring());
        // Skip wins over mask, and an empty pattern switches its test off. A folder's contents
        // were scanned before this point, so skipping a folder named "keep" spares the folder
        // itself but not the files in it.
        if ((!rule.skip.isEmpty() && Found(rule.skip, qname)) || (!rule.mask.isEmpty() && !Found(rule.mask, qname))) {
            log.Add(g_tagCleanFiles, L"Skip file: {}", entry.wstring());
            continue;
        }
        out.push_back({st.st_mtime, dir, name, entry});
    }
}

// A file, or a folder when it is empty, by its name in its folder.
bool RemoveEntry(const Candidate& c, const struct stat& st)
{
    // Removing a folder that still holds something fails, so a folder goes only if its contents
    // went before it.
    return ::unlinkat(c.dir->fd, c.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

} // namespace

QRegExp CleanFilesPattern(const QString& pattern)
{
    return QRegExp(pattern, Qt::CaseInsensitive, QRegExp::RegExp);
}

std::wstring CleanFilesRule::ToString() const
{
    return fmt::format(L"DirPath: {}\nRemainFilesCnt: {}\nMaxFilesSizeMb: {}\nRxFileMask: {}\nRxFileSkip: {}", path,
                       maxCount == 0 ? std::wstring(L"all") : std::to_wstring(maxCount),
                       maxSizeMb == 0 ? std::wstring(L"no limit") : std::to_wstring(maxSizeMb),
                       mask.pattern().toStdWString(), skip.pattern().toStdWString());
}

// Text that is empty or not JSON yields none without a log line; a missing path, a number out of
// range or a value of the wrong type is logged as a warning. Absent optional keys leave the rule's
// defaults in place.
boost::optional<CleanFilesRule> ParseCleanFilesRule(const std::wstring& json)
{
    if (json.empty() || !Utils::IsJsonValid(json)) return boost::none;
    KtLogV2::Log& log = KtLogV2::RootLog();
    try {
        Utils::JsonNode root(json);
        auto path = root.Find(L"path");
        if (!path) {
            log.Add(KtLogV2::StdTags::Warning, L"There is no path in JSON: {}", json);
            return boost::none;
        }
        CleanFilesRule rule;
        rule.path = path->AsString();
        if (auto n = root.Find(L"max_cnt")) {
            const std::uint64_t v = n->AsUInt();
            if (v > std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
                log.Add(KtLogV2::StdTags::Warning, L"CleanFilesJson: max_cnt {} is out of range; rule ignored", v);
                return boost::none;
            }
            rule.maxCount = std::int32_t(v);
        }
        if (auto n = root.Find(L"max_size_mb")) {
            const std::uint64_t v = n->AsUInt();
            // Checked at 64 bits before narrowing: 4294967297 would otherwise turn into a limit of
            // 1 MB.
            if (v > std::numeric_limits<std::uint32_t>::max()) {
                log.Add(KtLogV2::StdTags::Warning, L"CleanFilesJson: max_size_mb {} is out of range; rule ignored",
                        v);
                return boost::none;
            }
            rule.maxSizeMb = std::uint32_t(v);
        }
        if (auto n = root.Find(L"regexp_mask")) rule.mask = CleanFilesPattern(QString::fromStdWString(n->AsString()));
        if (auto n = root.Find(L"regexp_skip")) rule.skip = CleanFilesPattern(QString::fromStdWString(n->AsString()));
        return rule;
    } catch (const Utils::JsonNode::Error& e) {
        // A housekeeping rule of the wrong shape must not stop the start-up.
        log.Add(KtLogV2::StdTags::Warning, L"CleanFilesJson ignored: {}; {}", json, e.Message());
        return boost::none;
    }
}

int CleanFiles(const CleanFilesRule& rule)
{
    KtLogV2::Log& log = KtLogV2::RootLog();
    log.Add(g_tagCleanFiles, "CleanFiles");
    log.Put(g_tagCleanFiles, rule.ToString(), true);

    // An empty pattern means "not used", so only patterns with text have to be valid.
    if (rule.path.empty() || (!rule.mask.isEmpty() && !rule.mask.isValid()) ||
        (!rule.skip.isEmpty() && !rule.skip.isValid())) {
        log.Add(KtLogV2::StdTags::Warning, "CleanFiles: Invalid data");
        return -1;
    }
    // The rule's count is never negative when it comes from JSON; a negative one from
    // code would delete everything under the count rule.
    if (rule.maxCount < 0) {
        log.Add(KtLogV2::StdTags::Warning, "CleanFiles: Invalid data");
        return -1;
    }
    const fs::path root(rule.path);
    // The root itself is not followed either: a link put in place of the folder may
    // lead to anybody's files.
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The result -1 means that the run did not take place, unlike 0, which means that nothing was
    // deleted.
    if (rootFd < 0) {
        log.Add(KtLogV2::StdTags::Warning, L"CleanFiles: path doesn't exist or it isn't directory: {}", rule.path);
        return -1;
    }

    std::vector<Candidate> list;
    Scan(std::make_shared<const Dir>(rootFd), root, rule, list);
    // Times are whole seconds, so ties are common. The stable sort keeps scan order for them,
    // which puts a folder's contents before the folder itself.
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.time > b.time; });

    // Widened before multiplying, since 4096 MB is already 4294967296 bytes, more than 32 bits can
    // hold.
    std::int64_t remaining = std::int64_t(rule.maxSizeMb) * 1048576;
    std::int64_t left = rule.maxCount;
    int deleted = 0;
    for (const auto& c : list) {
        struct stat st{};
        // Type and size are read afresh because the entry may have changed since the scan. One
        // that has vanished uses up neither limit.
        if (::fstatat(c.dir->fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            log.Add(KtLogV2::StdTags::Warning, L"File doesn'e exist: {}", c.path.wstring());
            continue;
        }
        if (rule.maxCount != 0) {
            // With maxCount 2 and five candidates, left runs 1, 0, -1, -2, -3, so the two newest
            // stay and the other three are removed.
            --left;
            if (left < 0) {
                log.Add(g_tagCleanFiles, L"Removing by cnt: {}", c.path.wstring());
                if (RemoveEntry(c, st)) {
                    ++deleted;
                    // An entry removed by count does not draw on the size limit. One that could
                    // not be removed still takes up space, so it goes on to the size rule.
                    continue;
                }
                log.Add(KtLogV2::StdTags::Warning, L"Cannot remove the file by cnt: {}", c.path.wstring());
            }
        }
        if (rule.maxSizeMb != 0) {
            // Only regular files use up space; a folder counts as 0 but is still tried once the
            // limit is exceeded.
            const std::uint64_t size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
            remaining -= std::int64_t(size);
            // Deleting gives nothing back, so after the first overrun all later entries are tried
            // too. With 1 MB and files of 600000, 500000 and 10 bytes, remaining runs 448576,
            // -51424, -51434: the first stays and the other two go.
            if (remaining < 0) {
                log.Add(g_tagCleanFiles, L"Removing by size: {}", c.path.wstring());
                if (RemoveEntry(c, st)) ++deleted;
                else log.Add(KtLogV2::StdTags::Warning, L"Cannot remove the file by size: {}", c.path.wstring());
            }
        }
    }
    return deleted;
}

} // namespace AppUtils
