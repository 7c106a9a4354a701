/*
 * Describes reflected classes at run time, so that a member can be reached from nothing more than
 * an ObjectBase address and a byte offset. AddField has InfoTypeExtractor::Get choose the
 * FieldType at compile time and store the functions that later turn an untyped address back into a
 * SmartEnum, an ObjectBase or an IArray. Descriptions nest: object fields and vectors of objects
 * lead to the Info of their class, and m_base to that of the base class. An Info is filled against
 * one live object first and shared as an InfoPtr afterwards.
 */
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "KtMeta/KtMetaEnum.h"
#include "KtMeta/KtMetaObject.h"

namespace Utils { class ByteArray; }

namespace KtMeta {

class Info;
class IArray;
struct EnumMetaInfo;

// Type of one reflected field. The codes are fixed: they are the type markers of the
// positional msgpack form.
class FieldType
{
public:
    enum Type : unsigned
    {
        tBool = 0, tUChar = 1, tShort = 2, tInt = 3, tInt64 = 4, tUShort = 5, tUInt = 6,
        tUInt64 = 7, tFloat = 8, tDouble = 9, tString = 10, tWString = 11, tByteArray = 12,
        tEnum = 13, tSmartEnum = 14, tVector = 15, tComplexType = 16,
    };
    static constexpr unsigned CSimpleTypesCount = 15; // codes 0..14 reach the callback tables

    using ArrayExtract = boost::function<boost::shared_ptr<IArray>(void*)>;
    using ObjExtract = boost::function<ObjectBase*(void*)>;

    // tSmartEnum (14) counts towards CSimpleTypesCount but is not simple here, because it cannot
    // be described without an EnumMetaInfo.
    static bool TypeIsSimple(unsigned t) { return t <= tEnum; }

    explicit FieldType(Type t);
    FieldType(Type t, const boost::shared_ptr<const EnumMetaInfo>& enumInfo);
    FieldType(Type t, const ObjExtract& objExtract, const InfoPtr& complexType);
    FieldType(Type t, const FieldType& itemType, const ArrayExtract& fn);
    FieldType(const FieldType&) = default;
    FieldType(FieldType&&) = default;
    FieldType& operator=(const FieldType&) = default;
    FieldType& operator=(FieldType&&) = default;
    ~FieldType() = default;

    // Tells which members below are filled: m_itemType and m_arrayExtract for tVector,
    // m_complexType and m_objExtract for tComplexType, m_enumInfo for tSmartEnum. The others stay
    // empty.
    Type m_type;
    boost::shared_ptr<const FieldType> m_itemType;
    ArrayExtract m_arrayExtract;
    InfoPtr m_complexType;
    ObjExtract m_objExtract;
    boost::shared_ptr<const EnumMetaInfo> m_enumInfo;
};

// Description of the enumeration class of one smart-enumeration field.
struct EnumMetaInfo
{
    // Points at the table that RawInfo returned, without a copy, so the table must live as long as
    // the description.
    const EnumRawInfo* m_rawInfo;
    std::string m_typeId;
    boost::function<SmartEnum*(void*)> m_accessor;
};

// Type-erased access to one std::vector member.
class IArray
{
public:
    virtual ~IArray() = default;
    virtual unsigned Size() const = 0;
    virtual void Resize(unsigned n) = 0;
    virtual void* At(unsigned index) = 0;
    virtual ObjectBase* AtObj(unsigned index) = 0;
};

template<class T>
class ArrayT : public IArray
{
public:
    static constexpr bool c_isObj = std::is_base_of_v<ObjectBase, T>;

    explicit ArrayT(void* p) : m_vec(Checked(p)) {}

    unsigned Size() const override { return unsigned(m_vec.size()); }
    // Added items are value-initialized, so numbers start at zero. Growing may reallocate, after
    // which addresses obtained from At are no longer valid.
    void Resize(unsigned n) override { m_vec.resize(n); }
    void* At(unsigned index) override
    {
        ESS_ASSERT(index < m_vec.size());
        return &m_vec[index];
    }
    ObjectBase* AtObj(unsigned index) override
    {
        ESS_ASSERT(c_isObj);
        // The method is virtual and so is compiled for simple items too; the constexpr test keeps
        // the conversion to ObjectBase out of those instances.
        if constexpr (c_isObj) {
            ObjectBase* pRes = static_cast<T*>(At(index));
            ESS_ASSERT(pRes != 0);
            return pRes;
        }
        return nullptr;
    }

private:
    // Runs inside the initializer list, so a null address is caught before a reference is bound to
    // it.
    static std::vector<T>& Checked(void* p)
    {
        ESS_ASSERT(p != 0);
        return *static_cast<std::vector<T>*>(p);
    }
    // A view, not an owner: it must not outlive the object that holds the vector.
    std::vector<T>& m_vec;
};

// Compile-time choice of the FieldType of a member type.
namespace InfoTypeExtractor {

// Matching is by exact type. A type without a specialization, such as int8_t, has no code member,
// so ok must be tested before code is named.
template<class T> struct SimpleCode { static constexpr bool ok = false; };
template<> struct SimpleCode<bool> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tBool; };
template<> struct SimpleCode<uint8_t> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tUChar; };
template<> struct SimpleCode<int16_t> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tShort; };
template<> struct SimpleCode<int32_t> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tInt; };
template<> struct SimpleCode<int64_t> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tInt64; };
template<> struct SimpleCode<uint16_t> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tUShort; };
template<> struct SimpleCode<uint32_t> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tUInt; };
template<> struct SimpleCode<uint64_t> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tUInt64; };
template<> struct SimpleCode<float> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tFloat; };
template<> struct SimpleCode<double> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tDouble; };
template<> struct SimpleCode<std::string> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tString; };
template<> struct SimpleCode<std::wstring> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tWString; };
// The forward declaration is enough for this specialization, so the header does not need the
// definition of ByteArray.
template<> struct SimpleCode<Utils::ByteArray> { static constexpr bool ok = true; static constexpr FieldType::Type code = FieldType::tByteArray; };

template<class T> struct IsVector : std::false_type {};
template<class E, class A> struct IsVector<std::vector<E, A>> : std::true_type { using Item = E; };

struct SmartEnumType
{
    template<class T>
    static FieldType Get(T* p)
    {
        auto info = boost::make_shared<EnumMetaInfo>();
        // RawInfo is a virtual call, so p must point to a constructed member, not to raw storage.
        info->m_rawInfo = &p->RawInfo();
        info->m_typeId = typeid(T).name();
        // The address must become a T pointer first; only then can the compiler apply the offset
        // of the SmartEnum part.
        info->m_accessor = [](void* addr) -> SmartEnum* { return static_cast<T*>(addr); };
        return FieldType(FieldType::tSmartEnum, info);
    }
};

struct ObjType
{
    template<class T>
    static FieldType Get(T* p)
    {
        // The MetaInfo call below may build and cache the nested class's description on the spot,
        // so describing a class first describes the classes of its object members.
        ESS_ASSERT(p != 0);
        return FieldType(FieldType::tComplexType,
                         [](void* addr) -> ObjectBase* { return static_cast<T*>(addr); },
                         p->MetaInfo());
    }
};

template<class T>
FieldType Get(T* p)
{
    if constexpr (SimpleCode<T>::ok) {
        return FieldType(SimpleCode<T>::code);
    } else if constexpr (std::is_base_of_v<SmartEnum, T>) {
        return SmartEnumType::Get(p);
    } else if constexpr (std::is_base_of_v<ObjectBase, T>) {
        return ObjType::Get(p);
    } else if constexpr (IsVector<T>::value) {
        using E = typename IsVector<T>::Item;
        // Items are reached by address and walked as simple values or as objects.
        static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no addressable items");
        // Neither a vector of vectors nor a vector of smart enumerations passes this test.
        static_assert(SimpleCode<E>::ok || std::is_base_of_v<ObjectBase, E>,
                      "vector items must be of a simple type or a reflected class");
        FieldType item = [] {
            if constexpr (SimpleCode<E>::ok) {
                return FieldType(SimpleCode<E>::code);
            } else {
                // The vector may be empty, so a temporary item supplies the description. This
                // requires E to be default-constructible.
                E temp;
                return ObjType::Get(&temp);
            }
        }();
        return FieldType(FieldType::tVector, item,
                         [](void* addr) -> boost::shared_ptr<IArray> { return boost::make_shared<ArrayT<E>>(addr); });
    } else {
        // The condition depends on T, so it fails only when this branch is instantiated; a plain
        // false could be rejected for every type.
        static_assert(sizeof(T) == 0, "type cannot be reflected");
    }
}

} // namespace InfoTypeExtractor

// Description of one reflected class: its fields in declaration order with their
// byte offsets from the ObjectBase part of the object. Immutable once handed out.
class Info
{
public:
    struct Field
    {
        std::string m_name;
        FieldType m_type;
        int32_t m_offset;
    };

    // The identifier comes from the static type T, while ObjectBase::MetaInfo looks up the dynamic
    // class. BuildMetaInfo must therefore pass a pointer of its own class, or the cached entry is
    // not found under the name asked for.
    template<class T>
    explicit Info(T* pObj)
        : m_typeId(typeid(T).name()),
          m_typeName(ESS::CleanTypeName(typeid(T).name())),
          m_prototype(Proto(pObj))
    {
    }

    // Appends one field; member must belong to the object given to the constructor.
    template<class T>
    void AddField(const std::string& name, T* member)
    {
        ESS_ASSERT(m_prototype != 0);
        FieldType t = InfoTypeExtractor::Get(member);
        // With the ObjectBase part at address 1000 and the member at 1024 the offset is 24. Added
        // to the ObjectBase address of another object of the same class, it finds the same member.
        auto offset = reinterpret_cast<const char*>(member) - reinterpret_cast<const char*>(m_prototype);
        m_fields.push_back(Field{name, std::move(t), int32_t(offset)});
    }

    // Sets the base part to the description of the reflected base class TBase of the
    // described object (cached under TBase's own name).
    template<class TBase, class T>
    void SetBase(T* self)
    {
        static_assert(std::is_base_of_v<TBase, T> && std::is_base_of_v<ObjectBase, TBase>);
        TBase* b = self;
        InfoPtr info = b->GetCachedInfo(typeid(TBase).name());
        if (!info) {
            // The qualified name switches off virtual dispatch. A plain call would run the builder
            // of the object's dynamic class again and describe that class instead of TBase.
            boost::shared_ptr<Info> built = b->TBase::BuildMetaInfo();
            ESS_ASSERT(built != 0);
            b->PutInfo(built);
            // Read back rather than taken from built: the default cache keeps an existing entry,
            // so if another thread stored one first, both use the same description.
            info = b->GetCachedInfo(typeid(TBase).name());
        }
        m_base = info;
    }

    // The key under which DefaultMetaCache files this description.
    std::string m_typeId;
    std::string m_typeName;
    InfoPtr m_base;
    std::vector<Field> m_fields;
    // Origin for the offsets that AddField computes. The description can outlive this object, as
    // it does with the temporary vector item in Get, so do not dereference it later.
    const ObjectBase* m_prototype;

private:
    template<class T>
    static const ObjectBase* Proto(T* pObj)
    {
        ESS_ASSERT(pObj != 0);
        // The implicit conversion moves the pointer to the ObjectBase part, which may lie at a
        // different address than the T itself.
        return pObj;
    }
};

} // namespace KtMeta

// Inside BuildMetaInfo: KT_META_FIELD(info, m_member) registers a member under its identifier.
#define KT_META_FIELD(info, member) (info)->AddField(#member, &member)
