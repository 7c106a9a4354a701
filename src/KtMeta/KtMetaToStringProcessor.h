/*
 * Declares the processor that renders a reflected object as text. The walk calls the begin and end
 * hooks for structure and reaches Field or Item through the two tables for simple values; these
 * append to one stream, which Text returns once the walk is done.
 */
#pragma once
#include <sstream>
#include <string>
#include "KtMeta/KtMetaDispatch.h"

namespace KtMeta {

// Renders an object as indented text, one line per field. One processor per walk.
class KtMetaToStringProcessor
{
public:
    explicit KtMetaToStringProcessor(const std::wstring& indent = L"   ") : m_indent(indent) {}

    static const TypedCall<MetaDispatcher::CallForField<KtMetaToStringProcessor>>& FieldTable()
    {
        return StdTables<KtMetaToStringProcessor>::Fields();
    }
    static const TypedCall<MetaDispatcher::CallForArrItem<KtMetaToStringProcessor>>& ItemTable()
    {
        return StdTables<KtMetaToStringProcessor>::Items();
    }

    void RootBegin(ObjectBase* pObj, const InfoPtr& info);
    void ComplexBegin();
    void End(const std::wstring& suffix);
    bool FieldComplex(const DispatchedField& f, ObjectBase* nested);
    void VectorBegin(const DispatchedVector& v);
    void VectorItemComplexEnd(const DispatchedVector& v, uint32_t index);
    void VectorEnd(const DispatchedVector& v);

    // Overload resolution on T picks the text form, so a new simple type needs its own WriteValue;
    // an implicit conversion could otherwise choose an unsuitable one.
    template<class T>
    void Field(const DispatchedField& f, const T& value)
    {
        WriteIndent();
        m_stream << Widen(f.m_field.m_name) << L": ";
        WriteValue(value);
        m_stream << L'\n';
    }

    template<class T>
    void Item(const DispatchedVector& v, uint32_t index, const T& value)
    {
        WriteIndent();
        WriteValue(value);
        ESS_ASSERT(v.m_vector);
        // The comma depends on the vector's current size, so the vector must not be resized while
        // its items are being walked.
        if (index + 1 != v.m_vector->Size()) m_stream << L',';
        m_stream << L'\n';
    }

    std::wstring Text() const { return m_stream.str(); }

    // Narrow text (names, narrow strings) as wide text; never throws.
    static std::wstring Widen(const std::string& s);

private:
    void WriteIndent();
    void WriteValue(bool v);
    void WriteValue(uint8_t v);
    void WriteValue(int16_t v);
    void WriteValue(int32_t v);
    void WriteValue(int64_t v);
    void WriteValue(uint16_t v);
    void WriteValue(uint32_t v);
    void WriteValue(uint64_t v);
    void WriteValue(float v);
    void WriteValue(double v);
    void WriteValue(const std::string& v);
    void WriteValue(const std::wstring& v);
    void WriteValue(const Utils::ByteArray& v);
    void WriteValue(const EnumValue& v);
    void WriteValue(const SmartEnum& v);

    std::wostringstream m_stream;
    // Starts at 0 and returns to 0 when the opening and closing hooks balance.
    int32_t m_level = 0;
    // Written once per level: level 2 with the default gives six spaces.
    std::wstring m_indent;
};

} // namespace KtMeta
