/*
 * Maps message type names to their list positions and turns a position plus payload bytes back
 * into a message object.
 */
#include "HvProtocol/HvCommand.h"

namespace HvProtocol {

CommandList::Info::Info(const std::string& typeName, const CreateFn& createFn, bool silent, bool hideData)
    : m_typeName(typeName), m_createFn(createFn), m_silent(silent), m_hideData(hideData)
{
    ESS_ASSERT(m_createFn);
}

CommandId CommandList::TypeToCommand(const std::string& typeName) const
{
    for (size_t i = 0; i < m_types.size(); ++i)
        if (m_types[i].m_typeName == typeName) return CommandId(int(i));
    return CommandId(-1);
}

MsgPtr CommandList::Create(CommandId i, const Utils::ByteArray& payload) const
{
    MsgPtr res = At(i).m_createFn(payload);
    ESS_ASSERT(res);
    return res;
}

const CommandList::Info& CommandList::At(CommandId i) const
{
    // Create also passes through here; with three types, 0 to 2 pass, while -1 and 3 stop before
    // the vector is indexed.
    ESS_ASSERT(IsValid(i) && "Utils::ValidateIndex(m_types, i)");
    return m_types[size_t(i.Value())];
}

} // namespace HvProtocol
