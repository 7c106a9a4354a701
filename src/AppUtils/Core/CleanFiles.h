#pragma once
#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <QRegExp>

namespace AppUtils {

// Which old files a clean-up deletes under a folder tree: the newest `maxCount` and the
// newest ones within `maxSizeMb` stay; only names `mask` finds are considered and names
// `skip` finds never are. Patterns are case-insensitive Perl-like expressions searched
// for within the file name.
struct CleanFilesRule
{
    std::wstring path;
    std::int32_t maxCount = 0;     // 0: no count rule
    std::uint32_t maxSizeMb = 0;   // 0: no size rule
    QRegExp mask;
    QRegExp skip;

    // "DirPath: ...\nRemainFilesCnt: ...\nMaxFilesSizeMb: ...\nRxFileMask: ...\nRxFileSkip: ..."
    std::wstring ToString() const;
};

// A case-insensitive pattern as the rules use it.
QRegExp CleanFilesPattern(const QString& pattern);

// A rule from its JSON form {"path", "max_cnt", "max_size_mb", "regexp_mask",
// "regexp_skip"}. None for an empty text, text that is not JSON, no "path" (Warning), a
// value of the wrong kind or a count or size out of range (Warning: the rule is ignored,
// never half applied). Never throws.
boost::optional<CleanFilesRule> ParseCleanFilesRule(const std::wstring& json);

// Deletes by the rule and returns how many entries went, or -1 for an invalid rule or
// a missing folder or one that is a symbolic link. Symbolic links inside the tree are
// neither followed nor deleted.
// Best effort: entries that vanish or resist are reported and skipped. Runs on the
// calling thread; logs through the root node.
int CleanFiles(const CleanFilesRule& rule);

} // namespace AppUtils
