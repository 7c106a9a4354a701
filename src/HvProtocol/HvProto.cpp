/*
 * Keeps the dispatch targets that received packets are matched against by id. A non-default
 * Context adds itself in its constructor and removes itself in its destructor; the handler stores
 * plain pointers and depends on that pairing. The default context stays outside the list.
 */
#include "HvProtocol/HvProto.h"

#include <algorithm>

namespace HvProtocol {

Context::Context(ContextHandler& handler, ContextId id, const std::string& description, const HandlerFn& fn)
    : m_handler(handler), m_id(id), m_desc(description), m_handlerFn(fn)
{
    ESS_ASSERT(!m_desc.empty());
    ESS_ASSERT(m_handlerFn);
    if (!IsDefault()) m_handler.RegisterContext(this);
}

Context::~Context()
{
    if (!IsDefault()) m_handler.UnregisterContext(this);
}

std::string Context::ToString() const
{
    return "'" + m_desc + "'[" + std::to_string(m_id) + "]";
}

// Id 0 keeps this Context from registering itself, which matters here: registering calls GetLog,
// still pure virtual while the base is being constructed.
ContextHandler::ContextHandler(const Context::HandlerFn& defaultHandler)
    : m_default(std::make_unique<Context>(*this, 0, "default", defaultHandler))
{
}

void ContextHandler::RegisterContext(Context* p)
{
    ESS_ASSERT(p != 0);
    ESS_ASSERT(!p->IsDefault());
    GetLog().Put(KtLogV2::StdTags::Info, Utils::Utf8ToUnicode("Register context: " + p->ToString()), true);
    m_handlers.push_back(p);
}

void ContextHandler::UnregisterContext(Context* p)
{
    ESS_ASSERT(p != 0);
    GetLog().Put(KtLogV2::StdTags::Info, Utils::Utf8ToUnicode("Unregister context: " + p->ToString()), true);
    const auto before = m_handlers.size();
    m_handlers.erase(std::remove(m_handlers.begin(), m_handlers.end(), p), m_handlers.end());
    ESS_ASSERT(before - m_handlers.size() == 1 && "Utils::RemoveAllByValue(m_handlers, p) == 1");
}

const Context& ContextHandler::Find(ContextId id) const
{
    // Walks from the newest: of two contexts with id 5, the second is found until it is destroyed.
    for (auto it = m_handlers.rbegin(); it != m_handlers.rend(); ++it)
        if ((*it)->Id() == id) return **it;
    return *m_default;
}

} // namespace HvProtocol
