/*
 * Turns the hooks of a metadata walk into indented text on one stream. The nesting depth in
 * m_level ties the hooks together: opening an object or vector raises it after the opening line,
 * and closing lowers it before the closing line, so both brackets sit at the same depth. Each
 * opening hook therefore needs its matching close, or the later lines shift.
 */
#include "KtMeta/KtMetaToStringProcessor.h"

#include <algorithm>
#include "Utils/Core/ByteArray.h"
#include "Utils/Core/StringUtils.h"

namespace KtMeta {

std::wstring KtMetaToStringProcessor::Widen(const std::string& s)
{
    // Narrow text is UTF-8 here; invalid bytes become U+FFFD rather than failing.
    return Utils::Utf8ToUnicode(s);
}

void KtMetaToStringProcessor::WriteIndent()
{
    for (int32_t i = 0; i < m_level; ++i) m_stream << m_indent;
}

void KtMetaToStringProcessor::RootBegin(ObjectBase*, const InfoPtr& info)
{
    ESS_ASSERT(info);
    WriteIndent();
    m_stream << L"type = " << Widen(info->m_typeName) << L": ";
    // The level is 0 at the root, so the indent written by ComplexBegin is empty and the brace
    // directly follows the type name.
    ComplexBegin();
}

void KtMetaToStringProcessor::ComplexBegin()
{
    WriteIndent();
    m_stream << L"{\n";
    ++m_level;
}

void KtMetaToStringProcessor::End(const std::wstring& suffix)
{
    ESS_ASSERT(m_level > 0);
    --m_level;
    WriteIndent();
    m_stream << L"}" << suffix << L'\n';
}

bool KtMetaToStringProcessor::FieldComplex(const DispatchedField& f, ObjectBase* nested)
{
    ESS_ASSERT(f.m_field.m_type.m_complexType);
    WriteIndent();
    m_stream << Widen(f.m_field.m_name) << L": ";
    // Custom text replaces the braces and fields. No level was raised, so the false result must
    // not be followed by End.
    if (auto custom = nested->CustomText()) {
        m_stream << *custom << L'\n';
        return false;
    }
    // ComplexBegin indents again on the same line: at level 1 the name, colon and space are
    // followed by three more spaces and then the brace.
    ComplexBegin();
    return true;
}

void KtMetaToStringProcessor::VectorBegin(const DispatchedVector& v)
{
    ESS_ASSERT(v.m_vector);
    WriteIndent();
    m_stream << Widen(v.m_field.m_name) << L"[" << v.m_vector->Size() << L"]: [\n";
    ++m_level;
}

void KtMetaToStringProcessor::VectorItemComplexEnd(const DispatchedVector& v, uint32_t index)
{
    ESS_ASSERT(v.m_vector);
    // With two items, index 0 gets the comma and index 1 does not.
    End(index + 1 != v.m_vector->Size() ? L"," : L"");
}

void KtMetaToStringProcessor::VectorEnd(const DispatchedVector&)
{
    --m_level;
    WriteIndent();
    m_stream << L"]\n";
}

void KtMetaToStringProcessor::WriteValue(bool v) { m_stream << (v ? L"true" : L"false"); }
void KtMetaToStringProcessor::WriteValue(uint8_t v) { m_stream << unsigned(v); }
void KtMetaToStringProcessor::WriteValue(int16_t v) { m_stream << v; }
void KtMetaToStringProcessor::WriteValue(int32_t v) { m_stream << v; }
void KtMetaToStringProcessor::WriteValue(int64_t v) { m_stream << v; }
void KtMetaToStringProcessor::WriteValue(uint16_t v) { m_stream << v; }
void KtMetaToStringProcessor::WriteValue(uint32_t v) { m_stream << v; }
void KtMetaToStringProcessor::WriteValue(uint64_t v) { m_stream << v; }
// Default stream precision keeps six significant digits, so this text cannot restore the exact
// value.
void KtMetaToStringProcessor::WriteValue(float v) { m_stream << v; }
void KtMetaToStringProcessor::WriteValue(double v) { m_stream << v; }
void KtMetaToStringProcessor::WriteValue(const std::string& v) { m_stream << L'"' << Widen(v) << L'"'; }
void KtMetaToStringProcessor::WriteValue(const std::wstring& v) { m_stream << L'"' << v << L'"'; }
void KtMetaToStringProcessor::WriteValue(const EnumValue& v) { m_stream << v.m_value; }
void KtMetaToStringProcessor::WriteValue(const SmartEnum& v) { m_stream << Widen(v.ToString()); }

void KtMetaToStringProcessor::WriteValue(const Utils::ByteArray& v)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    const unsigned size = v.Size();
    m_stream << L"[" << size << L"] \"";
    // At most 20 bytes are shown, though the leading count is the full size; 21 bytes give 20
    // pairs and then the dots.
    const unsigned shown = std::min(size, 20u);
    for (unsigned i = 0; i < shown; ++i) {
        uint8_t b = v[i];
        m_stream << digits[b >> 4] << digits[b & 0xf] << L' ';
    }
    if (size > 20) m_stream << L"...";
    m_stream << L'"';
}

} // namespace KtMeta
