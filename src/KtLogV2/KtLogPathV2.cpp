/*
 * Validates a node's name and joins it to the parent's full name once, at construction, so that
 * later reads just return the stored string.
 */
#include "KtLogV2/KtLogPathV2.h"

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/Core/IntToString.h"
#include "Utils/Core/StringUtils.h"

namespace KtLogV2 {

namespace {

bool IsValidName(const std::string& name)
{
    if (name.empty()) return false;
    for (char c : name) {
        // Read as signed: control characters and every byte from 0x80 are refused.
        if (c == '.' || static_cast<signed char>(c) < 0x20) return false;
    }
    return true;
}

} // namespace

Path::Path(std::shared_ptr<const Path> parent, const std::string& name)
    : m_parent(std::move(parent)), m_name(name)
{
    if (!IsValidName(name)) {
        std::string msg = fmt::format("Bad log name '{}' ({})", name, Utils::ToHexDump(name.data(), unsigned(name.size())));
        ESS_HALT(Utils::Utf8ToUnicode(msg));
    }
    // With parent "R" and name "App" this gives "R.App"; without a parent the name stands alone,
    // with no leading dot.
    m_fullName = m_parent ? m_parent->FullName() + "." + m_name : m_name;
}

} // namespace KtLogV2
