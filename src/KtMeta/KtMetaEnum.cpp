/*
 * Turns enumeration objects into integers or names and back by linear search of their class's
 * constant table, storing only the index of the matching entry.
 */
#include "KtMeta/KtMetaEnum.h"

#include <cstring>
#include <typeinfo>
#include "ESS/Assert.h"

namespace KtMeta {

std::string SmartEnum::TypeName() const
{
    // typeid of the dereferenced this gives the dynamic class; while a SmartEnumT constructor
    // runs, that is still the SmartEnumT instance, not the class derived from it.
    return ESS::CleanTypeName(typeid(*this).name());
}

bool SmartEnum::FromInt(const EnumValue& value, bool throwOnError)
{
    const EnumRawInfo& info = RawInfo();
    for (unsigned i = 0; i < info.count; ++i) {
        if (info.values[i] == value.m_value) {
            SetValueIndex(i);
            return true;
        }
    }
    if (!throwOnError) return false;
    std::string msg = "Enum (" + TypeName() + ") value " + std::to_string(value.m_value) + " is not valid.";
    ESS_THROW_MSG(ConvertionException, ESS::ToWString(msg));
}

bool SmartEnum::FromString(const std::string& name, bool throwOnError)
{
    const EnumRawInfo& info = RawInfo();
    for (unsigned i = 0; i < info.count; ++i) {
        // When two names share one value, the index keeps the name that was read, whereas FromInt
        // settles on the first of them.
        if (name == info.names[i]) {
            SetValueIndex(i);
            return true;
        }
    }
    if (!throwOnError) return false;
    std::string msg = "Enum (" + TypeName() + ") does not have value of " + name;
    ESS_THROW_MSG(ConvertionException, ESS::ToWString(msg));
}

int32_t SmartEnum::CastToInt() const
{
    const EnumRawInfo& info = RawInfo();
    unsigned index = ValueIndex();
    ESS_ASSERT(info.IsValidIndex(index));
    return info.values[index];
}

std::string SmartEnum::ToString() const
{
    const EnumRawInfo& info = RawInfo();
    unsigned index = ValueIndex();
    ESS_ASSERT(info.IsValidIndex(index));
    return info.names[index];
}

} // namespace KtMeta
