/*
 * Implements the target side of counted safe references and the end-of-life duties of a
 * weak-reference host.
 */
#include "Utils/Core/SafeRef.h"

#include <algorithm>
#include <typeinfo>

#include "ESS/Exception.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/WeakRef.h"

namespace Utils {

SafeRefServer::~SafeRefServer()
{
    const int count = m_count.load();
    if (count == 0) return;
    std::string report = "~SafeRefServer " + std::to_string(count);
    if (!m_typeText.empty()) report += " TYPE {" + m_typeText + "}";
    ESS_HALT(Utf8ToUnicode(report));
}

std::atomic<int>* SafeRefServer::IncSafeRef(BaseSafeRef*)
{
    // The name is taken here because in ~SafeRefServer typeid(*this) would name SafeRefServer
    // itself; call_once covers a count that drops to 0 and rises again.
    if (m_count.fetch_add(1) == 0)
        std::call_once(m_typeOnce, [this] { m_typeText = ESS::CleanTypeName(typeid(*this).name()); });
    return &m_count;
}

void SafeRefServer::DecSafeRef(BaseSafeRef*) const { DropSafeRef(m_count); }

WeakRefHost::~WeakRefHost()
{
    m_checker.Assert();
    // The list is moved out first, so changes to m_binds during the calls cannot upset the loop.
    auto binds = std::move(m_binds);
    m_binds.clear();
    for (detail::IWeakRef* b : binds) b->Delete(this);
}

void WeakRefHost::Delete(const detail::IWeakRef* ref)
{
    m_checker.Assert();
    auto i = std::find(m_binds.begin(), m_binds.end(), ref);
    ESS_ASSERT(i != m_binds.end());
    m_binds.erase(i);
}

} // namespace Utils
