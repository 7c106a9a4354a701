/*
 * Walks an object by its meta description and hands its values to a processor P with their real
 * types. DispatchMeta announces the root, fetches P's two callback tables and starts DoImpl, which
 * goes through the fields and calls itself for base parts, nested objects and object items of
 * vectors. Simple values take the path through a TypedCall table, where the type code picks a
 * function that casts the untyped address and calls P::Field or P::Item. Around them, begin and
 * end hooks tell the processor where each level opens and closes.
 */
#pragma once
#include <array>
#include <string>
#include <boost/shared_ptr.hpp>
#include "ESS/Assert.h"
#include "KtMeta/KtMetaInfo.h"
#include "KtMeta/KtMetaObject.h"

namespace KtMeta {

// What a processor learns about a visited field.
struct DispatchedField
{
    // The object being walked. For a field that comes from a base description it is still the same
    // object, because the walk passes its pointer on unchanged.
    ObjectBase* m_owner;
    const Info::Field& m_field;
};

// Counterpart of DispatchedField for vectors. One instance serves the begin hook, the items and
// the end hook, and its shared pointer keeps the array access object alive throughout.
struct DispatchedVector
{
    ObjectBase* m_owner;
    const Info::Field& m_field;
    boost::shared_ptr<IArray> m_vector;
};

namespace MetaDispatcher {

// Carries the processor and the field through the untyped callback. It holds references to local
// variables of DoImpl, so a callback must not keep it after returning.
template<class P>
struct CallForField
{
    P& m_proc;
    const DispatchedField& m_field;
};

template<class P>
struct CallForArrItem
{
    P& m_proc;
    const DispatchedVector& m_vector;
    uint32_t m_index;
};

} // namespace MetaDispatcher

// Doesn't return, so Dispatch can go straight on to the call after its check.
[[noreturn]] void FailCantDispatch(unsigned code);

// Callback table of one processor: one function per simple type code (0 to 14). The
// value address points to a value of the code's type (code 14: the SmartEnum object).
template<class TRecord>
class TypedCall
{
public:
    using Fn = void (*)(void* value, TRecord& record);

    // A code outside the table makes at() throw std::out_of_range instead of writing past the
    // array.
    constexpr void Set(unsigned code, Fn fn) { m_fns.at(code) = fn; }

    void Dispatch(unsigned code, void* value, TRecord& record) const
    {
        // The range test has to stand first, as the second test already indexes the array.
        if (code >= m_fns.size() || m_fns[code] == nullptr) FailCantDispatch(code);
        m_fns[code](value, record);
    }

private:
    // The braces set every slot to null, which is how Dispatch recognises a code that was never
    // set.
    std::array<Fn, FieldType::CSimpleTypesCount> m_fns{};
};

// Value type of each simple code.
template<unsigned Code> struct CodeType;
// The general template is only declared, so a code without a specialisation stops the build when
// the tables are made. T has to be the type really stored for the code, since the cast from void*
// can't check it.
template<> struct CodeType<FieldType::tBool> { using T = bool; };
template<> struct CodeType<FieldType::tUChar> { using T = uint8_t; };
template<> struct CodeType<FieldType::tShort> { using T = int16_t; };
template<> struct CodeType<FieldType::tInt> { using T = int32_t; };
template<> struct CodeType<FieldType::tInt64> { using T = int64_t; };
template<> struct CodeType<FieldType::tUShort> { using T = uint16_t; };
template<> struct CodeType<FieldType::tUInt> { using T = uint32_t; };
template<> struct CodeType<FieldType::tUInt64> { using T = uint64_t; };
template<> struct CodeType<FieldType::tFloat> { using T = float; };
template<> struct CodeType<FieldType::tDouble> { using T = double; };
template<> struct CodeType<FieldType::tString> { using T = std::string; };
template<> struct CodeType<FieldType::tWString> { using T = std::wstring; };
template<> struct CodeType<FieldType::tByteArray> { using T = Utils::ByteArray; };
template<> struct CodeType<FieldType::tEnum> { using T = EnumValue; };
template<> struct CodeType<FieldType::tSmartEnum> { using T = SmartEnum; };

// Tables for a processor P with the members
//   template<class T> void Field(const DispatchedField&, T& value);
//   template<class T> void Item(const DispatchedVector&, uint32_t index, T& value);
template<class P>
struct StdTables
{
    using FieldRec = MetaDispatcher::CallForField<P>;
    using ItemRec = MetaDispatcher::CallForArrItem<P>;

    // Built at the first call, once for each processor type, and shared afterwards. The language
    // makes this initialisation safe when several threads arrive together.
    static const TypedCall<FieldRec>& Fields()
    {
        static const TypedCall<FieldRec> t = Make<FieldRec>(std::make_integer_sequence<unsigned, FieldType::CSimpleTypesCount>());
        return t;
    }
    static const TypedCall<ItemRec>& Items()
    {
        static const TypedCall<ItemRec> t = Make<ItemRec>(std::make_integer_sequence<unsigned, FieldType::CSimpleTypesCount>());
        return t;
    }

private:
    template<unsigned Code>
    static void OnField(void* p, FieldRec& r)
    {
        r.m_proc.Field(r.m_field, *static_cast<typename CodeType<Code>::T*>(p));
    }
    template<unsigned Code>
    static void OnItem(void* p, ItemRec& r)
    {
        r.m_proc.Item(r.m_vector, r.m_index, *static_cast<typename CodeType<Code>::T*>(p));
    }
    // Codes expands to 0, 1, 2 and so on, and the fold sets slot k to the function instantiated
    // for k; slot 0, for example, gets OnField<0>. The branch not taken must be discarded at
    // compile time, because its functions take the other record type and wouldn't fit the table.
    template<class Rec, unsigned... Codes>
    static TypedCall<Rec> Make(std::integer_sequence<unsigned, Codes...>)
    {
        TypedCall<Rec> t;
        if constexpr (std::is_same_v<Rec, FieldRec>) (t.Set(Codes, &OnField<Codes>), ...);
        else (t.Set(Codes, &OnItem<Codes>), ...);
        return t;
    }
};

namespace MetaDispatcher {

// Passed down the recursion, so the tables are fetched once per walk.
template<class P>
struct TypedCallContext
{
    const TypedCall<CallForField<P>>& m_fields;
    const TypedCall<CallForArrItem<P>>& m_items;
};

// Walks one description of one object: base part first (when withBase), then the
// fields in their order, recursing into nested objects and object items of vectors.
template<class P>
void DoImpl(ObjectBase* pObj, InfoPtr info, P& proc, bool withBase, const TypedCallContext<P>& ctx)
{
    ESS_ASSERT(pObj && info);
    // The base part is walked on the same object and bracketed like a nested one. The recursion
    // passes true, so the whole chain of bases follows, outermost base first. A false withBase
    // therefore affects only the object the walk started with.
    if (withBase && info->m_base) {
        proc.ComplexBegin();
        DoImpl(pObj, info->m_base, proc, true, ctx);
        proc.End(std::wstring());
    }
    // Field offsets are added to the address of the ObjectBase part, so the descriptions must
    // measure them from there.
    char* base = reinterpret_cast<char*>(pObj);
    for (const Info::Field& f : info->m_fields) {
        void* addr = base + f.m_offset;
        unsigned code = f.m_type.m_type;
        // Relies on the numbering of the codes: everything up to tEnum is a plain value that can
        // be used at its own address.
        if (code <= FieldType::tEnum) {
            DispatchedField df{pObj, f};
            CallForField<P> rec{proc, df};
            ctx.m_fields.Dispatch(code, addr, rec);
        } else if (code == FieldType::tSmartEnum) {
            DispatchedField df{pObj, f};
            CallForField<P> rec{proc, df};
            // A smart enum isn't handed over at the field's address. The accessor from its
            // description supplies the SmartEnum object that the callback expects.
            ctx.m_fields.Dispatch(code, f.m_type.m_enumInfo->m_accessor(addr), rec);
        } else if (code == FieldType::tComplexType) {
            ObjectBase* nested = f.m_type.m_objExtract(addr);
            DispatchedField df{pObj, f};
            // A processor that returns false skips the nested object, and then no End follows. The
            // nested pointer isn't used before this answer.
            if (proc.FieldComplex(df, nested)) {
                DoImpl(nested, nested->MetaInfo(), proc, true, ctx);
                proc.End(std::wstring());
            }
        } else if (code == FieldType::tVector) {
            boost::shared_ptr<IArray> arr = f.m_type.m_arrayExtract(addr);
            ESS_ASSERT(arr != 0);
            DispatchedVector dv{pObj, f, arr};
            proc.VectorBegin(dv);
            // Read once, so a processor that changes the vector's size during the walk doesn't
            // change the number of rounds.
            unsigned count = arr->Size();
            unsigned itemCode = f.m_type.m_itemType->m_type;
            for (unsigned i = 0; i < count; ++i) {
                if (itemCode <= FieldType::tEnum) {
                    CallForArrItem<P> rec{proc, dv, i};
                    ctx.m_items.Dispatch(itemCode, arr->At(i), rec);
                } else {
                    ObjectBase* item = arr->AtObj(i);
                    // An object item opens with ComplexBegin but closes with VectorItemComplexEnd,
                    // not End, so a processor that keeps a stack must pop in both. Two items give
                    // VectorBegin, then twice ComplexBegin, fields and VectorItemComplexEnd, then
                    // VectorEnd; an empty vector gives just VectorBegin and VectorEnd.
                    proc.ComplexBegin();
                    DoImpl(item, item->MetaInfo(), proc, true, ctx);
                    proc.VectorItemComplexEnd(dv, i);
                }
            }
            proc.VectorEnd(dv);
        } else {
            ESS_ASSERT(false && "Bad type");
        }
    }
}

} // namespace MetaDispatcher

// One complete walk of pObj with processor proc.
template<class P>
void DispatchMeta(ObjectBase* pObj, P& proc, bool withBase)
{
    ESS_ASSERT(pObj != 0);
    InfoPtr info = pObj->MetaInfo();
    ESS_ASSERT(info);
    // Paired with the End below. P has to offer static FieldTable and ItemTable functions, for
    // which StdTables can supply the tables.
    proc.RootBegin(pObj, info);
    MetaDispatcher::TypedCallContext<P> ctx{P::FieldTable(), P::ItemTable()};
    MetaDispatcher::DoImpl(pObj, info, proc, withBase, ctx);
    proc.End(std::wstring());
}

// Hooks that do nothing, for processors that only handle values.
struct ProcessorHooksBase
{
    // The hooks aren't virtual: the walk calls them on P itself, so a processor derived from this
    // struct replaces one by declaring a member of the same name.
    void RootBegin(ObjectBase*, const InfoPtr&) {}
    void ComplexBegin() {}
    // True makes the walk enter nested objects, so their values are reported as well.
    bool FieldComplex(const DispatchedField&, ObjectBase*) { return true; }
    void VectorItemComplexEnd(const DispatchedVector&, uint32_t) {}
    void VectorEnd(const DispatchedVector&) {}
    void End(const std::wstring&) {}
};

} // namespace KtMeta
