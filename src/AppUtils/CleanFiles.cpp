/*
 * Reads a housekeeping rule from JSON and deletes the entries that exceed its limits, keeping the
 * newest. The parsed rule goes to CleanFiles, which checks it, lets Scan collect matching entries
 * from the whole tree, sorts them by modification time and walks the list once. The count and size
 * limits apply to the tree as a whole, not to each folder. With both limits at zero nothing is
 * deleted. An entry that cannot be removed is logged and the walk goes on.
 */
#include "AppUtils/CleanFiles.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogRootV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils {

namespace {

class TagCleanFiles : public KtLogV2::UserTag {};
const TagCleanFiles g_tagCleanFiles;

// The time is taken during the scan, so deleting a file, which changes its folder's modification
// time, does not disturb the order.
struct Candidate
{
    std::time_t time;
    fs::path path;
};

// A search, not a full match: the pattern may hit anywhere in the name, so "\.log" also finds
// "a.log.old" unless it is anchored with "$".
bool Found(const QRegExp& rx, const QString& name)
{
    QRegExp copy(rx);   // indexIn keeps match state
    return copy.indexIn(name) != -1;
}

// Adds the contents of a folder before the folder itself; the starting folder is not added.
// Patterns see only the last part of the path.
void Scan(const fs::path& folder, const CleanFilesRule& rule, std::vector<Candidate>& out)
{
    KtLogV2::Log& log = KtLogV2::RootLog();
    boost::system::error_code ec;
    std::vector<fs::path> entries;
    // The listing is finished before any descent, so folders are not held open through the
    // recursion. An error ends the loop and keeps what was already read.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());

    for (const auto& entry : entries) {
        boost::system::error_code sec;
        // Describes the link itself rather than its target, which the test below depends on.
        const fs::file_status st = fs::symlink_status(entry, sec);
        if (sec) continue;
        // A link may lead anywhere: it is never followed and never deleted.
        if (fs::is_symlink(st)) {
            log.Add(g_tagCleanFiles, L"Skip file: {}", entry.wstring());
            continue;
        }
        // Descends before the patterns are tried: with the mask "\.log$" a folder "old" is
        // skipped, yet "old/a.log" is still collected.
        if (fs::is_directory(st)) Scan(entry, rule, out);

        const QString name = QString::fromStdWString(entry.filename().wstring());
        // The skip pattern wins over the mask, and an empty pattern restricts nothing.
        if ((!rule.skip.isEmpty() && Found(rule.skip, name)) || (!rule.mask.isEmpty() && !Found(rule.mask, name))) {
            log.Add(g_tagCleanFiles, L"Skip file: {}", entry.wstring());
            continue;
        }
        // An entry whose time cannot be read is left out, so it is neither deleted nor counted.
        const std::time_t t = fs::last_write_time(entry, sec);
        if (!sec) out.push_back({t, entry});
    }
}

// False covers both an error and an entry that was already gone.
bool RemoveEntry(const fs::path& p)
{
    boost::system::error_code ec;
    // remove() deletes a folder only when it is empty.
    return fs::remove(p, ec) && !ec;
}

} // namespace

// Regular expression syntax, not wildcards: "\.LOG$" matches "a.log", while an unescaped dot
// stands for any character.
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

// Gives none for empty or invalid text, a missing path or a number out of range. Absent optional
// keys keep the rule's defaults. Whether the patterns are valid is checked later, in CleanFiles.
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
            // Checked before narrowing: 4294967301 would otherwise turn into 5 and leave only five
            // entries.
            if (v > std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
                log.Add(KtLogV2::StdTags::Warning, L"CleanFilesJson: max_cnt {} is out of range; rule ignored", v);
                return boost::none;
            }
            rule.maxCount = std::int32_t(v);
        }
        if (auto n = root.Find(L"max_size_mb")) {
            const std::uint64_t v = n->AsUInt();
            // Likewise 4294967296 would narrow to 0, which means no limit.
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

// Returns the number of entries deleted, folders included, or -1 when the rule is refused before
// anything is touched.
int CleanFiles(const CleanFilesRule& rule)
{
    KtLogV2::Log& log = KtLogV2::RootLog();
    log.Add(g_tagCleanFiles, "CleanFiles");
    log.Put(g_tagCleanFiles, rule.ToString(), true);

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
    boost::system::error_code ec;
    if (!fs::is_directory(root, ec) || ec) {
        log.Add(KtLogV2::StdTags::Warning, L"CleanFiles: path doesn't exist or it isn't directory: {}", rule.path);
        return -1;
    }

    std::vector<Candidate> list;
    Scan(root, rule, list);
    // Newest first. Equal times keep the scan order, so a folder comes after its contents and may
    // be empty by then.
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.time > b.time; });

    // Widened before the multiplication: in 32 bits, 4096 MB would wrap to 0.
    std::int64_t remaining = std::int64_t(rule.maxSizeMb) * 1048576;
    std::int64_t left = rule.maxCount;
    int deleted = 0;
    for (const auto& c : list) {
        boost::system::error_code sec;
        // The entry may have vanished since the scan, for instance by another process; it then
        // uses up neither limit.
        const fs::file_status st = fs::symlink_status(c.path, sec);
        if (sec || !fs::exists(st)) {
            log.Add(KtLogV2::StdTags::Warning, L"File doesn'e exist: {}", c.path.wstring());
            continue;
        }
        if (rule.maxCount != 0) {
            // With maxCount 3 the first three entries bring left to 2, 1 and 0; the fourth makes
            // it -1 and is removed.
            --left;
            if (left < 0) {
                log.Add(g_tagCleanFiles, L"Removing by cnt: {}", c.path.wstring());
                if (RemoveEntry(c.path)) {
                    ++deleted;
                    // An entry removed here takes nothing from the size budget. One that could not
                    // be removed falls through, and its bytes count.
                    continue;
                }
                log.Add(KtLogV2::StdTags::Warning, L"Cannot remove the file by cnt: {}", c.path.wstring());
            }
        }
        if (rule.maxSizeMb != 0) {
            std::uint64_t size = 0;
            // Anything but a regular file counts as zero bytes, yet it is still removed once the
            // budget is overdrawn.
            if (fs::is_regular_file(st)) {
                size = fs::file_size(c.path, sec);
                if (sec) size = 0;
            }
            // Deleting gives nothing back, so after the first overrun all older entries go too.
            // With 1 MB and files of 700, 500 and 10 KB, the rest is 324, -176 and -186: the last
            // two are removed. Exactly 0 still fits.
            remaining -= std::int64_t(size);
            if (remaining < 0) {
                log.Add(g_tagCleanFiles, L"Removing by size: {}", c.path.wstring());
                if (RemoveEntry(c.path)) ++deleted;
                else log.Add(KtLogV2::StdTags::Warning, L"Cannot remove the file by size: {}", c.path.wstring());
            }
        }
    }
    return deleted;
}

} // namespace AppUtils
