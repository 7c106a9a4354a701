#pragma once
#include <string>
#include "KtMeta/KtMetaDispatch.h"
#include "Utils/Core/ByteArray.h"

namespace KtMeta {

// Resets every field to its cleared value: 0, false, empty, the value-0 entry of a
// smart enumeration. A shared byte array is detached before it is emptied, so other
// holders keep their bytes; a null one stays null.
class KtMetaObjectClearProcessor : public ProcessorHooksBase
{
public:
    static const TypedCall<MetaDispatcher::CallForField<KtMetaObjectClearProcessor>>& FieldTable()
    {
        return StdTables<KtMetaObjectClearProcessor>::Fields();
    }
    static const TypedCall<MetaDispatcher::CallForArrItem<KtMetaObjectClearProcessor>>& ItemTable()
    {
        return StdTables<KtMetaObjectClearProcessor>::Items();
    }

    template<class T>
    void Field(const DispatchedField&, T& value)
    {
        if constexpr (std::is_arithmetic_v<T>) value = T(0);
        else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) value.clear();
        else if constexpr (std::is_same_v<T, Utils::ByteArray>) { if (!value.IsNull()) value.Resize(0); }
        else if constexpr (std::is_same_v<T, EnumValue>) value = EnumValue(0);
        else if constexpr (std::is_same_v<T, SmartEnum>) value.FromInt(0, true);
        else static_assert(sizeof(T) == 0, "no cleared value");
    }

    // The vector is emptied in VectorBegin, so items are never reached.
    template<class T>
    void Item(const DispatchedVector&, uint32_t, T&) {}

    void VectorBegin(const DispatchedVector& v)
    {
        ESS_ASSERT(v.m_vector);
        v.m_vector->Resize(0);
    }
};

} // namespace KtMeta
