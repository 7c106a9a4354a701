#pragma once
#include <memory>
#include <string>

namespace KtLogV2 {

// Dotted path of a log node ("R.App"). Immutable; keeps its parent's path alive.
class Path
{
public:
    // A name that is empty, holds '.', a control character or a byte of 0x80 and
    // above is fatal ("Bad log name '...' (hex dump)").
    Path(std::shared_ptr<const Path> parent, const std::string& name);

    const std::string& Name() const { return m_name; }
    const std::string& FullName() const { return m_fullName; }

private:
    std::shared_ptr<const Path> m_parent;
    std::string m_name;
    std::string m_fullName;
};

} // namespace KtLogV2
