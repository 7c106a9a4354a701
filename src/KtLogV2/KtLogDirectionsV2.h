#pragma once
#include <memory>
#include <string>
#include <vector>

#include "KtLogV2/KtLogFormatterV2.h"
#include "KtLogV2/KtLogOutputV2.h"

namespace KtLogV2 {

// The ordered set of output directions (a named formatter and device pair each) that the
// log root owns. Edited only inside LogRoot::ChangeDirections, so under the root mutex.
class LogDirections
{
public:
    // Copies share the formatter and the device.
    struct Direction
    {
        std::string m_id;
        std::shared_ptr<IFormatter> m_formatter;
        std::shared_ptr<IOutputDevice> m_device;

        bool Valid() const { return !m_id.empty() && m_formatter && m_device; }
    };
    using Items = std::vector<Direction>;

    // Appends; an invalid direction ("dir.Valid()") or a name already in the set
    // ("Dublicate direction: <name>", case-sensitive) is fatal.
    void Add(const Direction& dir);
    Items::iterator Find(const std::string& id);
    Items::const_iterator Find(const std::string& id) const;

    // One line per direction: "id '<id>'; formatter <part>; device <part>", where a part
    // is the bare class name followed by " '<state or description>'" when that is not
    // empty. Lines joined by "\n".
    std::wstring ToText() const;
    static std::wstring ToText(const Direction& dir);

    // Editing functions may clear it or erase elements directly.
    Items m_items;
};

} // namespace KtLogV2
