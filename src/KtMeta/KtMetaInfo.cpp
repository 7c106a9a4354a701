/*
 * Builds field types, one constructor for each shape, and asserts that the code given fits the
 * members being filled.
 */
#include "KtMeta/KtMetaInfo.h"

#include "KtMeta/KtMetaDispatch.h"

namespace KtMeta {

FieldType::FieldType(Type t) : m_type(t)
{
    ESS_ASSERT(TypeIsSimple(t));
    // TypeIsSimple accepts codes 0 to 13, tEnum included, so that code needs its own refusal.
    ESS_ASSERT(t != tEnum);
}

FieldType::FieldType(Type t, const boost::shared_ptr<const EnumMetaInfo>& enumInfo)
    : m_type(t), m_enumInfo(enumInfo)
{
    ESS_ASSERT(m_type == tSmartEnum);
}

FieldType::FieldType(Type t, const ObjExtract& objExtract, const InfoPtr& complexType)
    : m_type(t), m_complexType(complexType), m_objExtract(objExtract)
{
    ESS_ASSERT(t == tComplexType);
    ESS_ASSERT(m_complexType && m_objExtract);
}

// The item type goes to the heap because a FieldType cannot contain another one by value.
FieldType::FieldType(Type t, const FieldType& itemType, const ArrayExtract& fn)
    : m_type(t), m_itemType(boost::make_shared<const FieldType>(itemType)), m_arrayExtract(fn)
{
    ESS_ASSERT(t == tVector);
    ESS_ASSERT(fn);
}

void FailCantDispatch(unsigned code)
{
    ESS_HALT(L"Can't dispatch type " + std::to_wstring(code));
}

} // namespace KtMeta
