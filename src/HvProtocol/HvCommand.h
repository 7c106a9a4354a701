#pragma once
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ESS/Assert.h"
#include "KtMeta/KtMetaMsgpackSerializer.h"
#include "KtMeta/KtMetaObject.h"
#include "Utils/Core/ByteArray.h"

namespace HvProtocol {

using MsgPtr = std::shared_ptr<KtMeta::Object>;

// A command index: the position of a message type in the command list of one
// direction. Negative values stand for "not in the list".
class CommandId
{
public:
    CommandId(int value = -1) : m_value(value) {}
    bool IsBad() const { return m_value < 0; }
    int Value() const { return m_value; }
    operator int() const { return m_value; }

private:
    int m_value;
};

// The message types of one direction of the control protocol, in wire order. Built
// once by the constructor of a subclass and read-only afterwards; used on the thread
// of the endpoint that owns it. Only the index travels, so both ends must register
// the same types in the same order. Misuse (a type twice, an index out of range) is
// fatal; payloads that do not decode throw from Create.
class CommandList
{
public:
    // Decodes one payload into a new message; throws when the bytes are not exactly
    // one message of the type. Never returns an empty pointer.
    using CreateFn = std::function<MsgPtr(const Utils::ByteArray& payload)>;

    struct Info
    {
        Info(const std::string& typeName, const CreateFn& createFn, bool silent, bool hideData);

        std::string m_typeName;
        CreateFn m_createFn;
        bool m_silent;    // packets carry silent = 1 and are not logged
        bool m_hideData;  // payload may hold secrets: never hex-dumped
    };

    explicit CommandList(bool isRequestList) : m_isRequestList(isRequestList) {}
    virtual ~CommandList() = default;

    // The name under which a message type is registered and looked up.
    template<class T>
    static std::string TypeNameOf()
    {
        return typeid(T).name();
    }

    template<class T>
    void Add(bool silent, bool hideData = false)
    {
        const std::string name = TypeNameOf<T>();
        ESS_ASSERT(TypeToCommand(name).IsBad());
        m_types.emplace_back(name, &CreateMsg<T>, silent, hideData);
    }

    CommandId TypeToCommand(const std::string& typeName) const;
    MsgPtr Create(CommandId i, const Utils::ByteArray& payload) const;

    bool IsRequestList() const { return m_isRequestList; }
    int Count() const { return int(m_types.size()); }
    bool IsValid(CommandId i) const { return !i.IsBad() && i.Value() < Count(); }
    // Fatal for an index outside the list.
    const Info& At(CommandId i) const;

private:
    template<class T>
    static MsgPtr CreateMsg(const Utils::ByteArray& payload)
    {
        auto msg = std::make_shared<T>();
        KtMeta::KtMetaMsgpackSerializer::Deserialize(*msg, payload);
        return msg;
    }

    bool m_isRequestList;
    std::vector<Info> m_types;
};

} // namespace HvProtocol
