#pragma once
// Selections of a captured log's lines ("<tag>|<path>|<message>").
#include <string>
#include <vector>

#include "KtLogV2/tests/LogTestRoot.h"

namespace KtLogV2::TestSupport {

// The lines that contain part.
inline std::vector<std::string> Find(const CapturingRoot& root, const std::string& part)
{
    std::vector<std::string> out;
    for (const std::string& l : root.Lines())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// The lines of records with that tag ("Error", "Info"...).
inline std::vector<std::string> Tagged(const CapturingRoot& root, const std::string& tag)
{
    std::vector<std::string> out;
    for (const std::string& l : root.Lines())
        if (l.rfind(tag + "|", 0) == 0) out.push_back(l);
    return out;
}

} // namespace KtLogV2::TestSupport
