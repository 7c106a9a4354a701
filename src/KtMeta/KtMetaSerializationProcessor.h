#pragma once
#include <cstdint>
#include <string>
#include "ESS/Exception.h"
#include "KtMeta/KtMetaDispatch.h"
#include "KtMeta/Utf16Units.h"
#include "Utils/Core/ByteArray.h"

namespace KtMeta {

// Refuses a type code that is not the field's: "Another type expected: ...".
void TypeCheckup(unsigned expected, int64_t actual);

// Smallest number of bytes the positional form of an object of this description can
// take; lets the reader refuse element counts that the remaining input cannot hold.
uint64_t MinEncodedSize(const Info& info);

// Writes each simple value as its code byte and its value bytes over a low-level
// msgpack writer W (see MsgPackSerializer).
template<class W>
class KtSerializer
{
public:
    explicit KtSerializer(W& w) : m_w(w) {}

    void Process(const bool& v) { Code(FieldType::tBool); m_w.PackUInt(v ? 1u : 0u); }
    void Process(const uint8_t& v) { Code(FieldType::tUChar); m_w.PackUInt(v); }
    void Process(const int16_t& v) { Code(FieldType::tShort); m_w.PackInt(v); }
    void Process(const int32_t& v) { Code(FieldType::tInt); m_w.PackInt(v); }
    void Process(const int64_t& v) { Code(FieldType::tInt64); m_w.PackInt(v); }
    void Process(const uint16_t& v) { Code(FieldType::tUShort); m_w.PackUInt(v); }
    void Process(const uint32_t& v) { Code(FieldType::tUInt); m_w.PackUInt(v); }
    void Process(const uint64_t& v) { Code(FieldType::tUInt64); m_w.PackUInt(v); }
    void Process(const float& v) { Code(FieldType::tFloat); m_w.PackFloat(v); }
    void Process(const double& v) { Code(FieldType::tDouble); m_w.PackDouble(v); }
    void Process(const std::string& v) { Code(FieldType::tString); m_w.PackRaw(v.data(), v.size()); }
    void Process(const std::wstring& v)
    {
        Code(FieldType::tWString);
        std::u16string units = ToUtf16Units(v);
        m_w.PackUInt(Size32(units.size()));
        for (char16_t u : units) m_w.PackUInt(uint16_t(u));
    }
    void Process(const Utils::ByteArray& v)
    {
        Code(FieldType::tByteArray);
        const unsigned size = v.Size();
        m_w.PackUInt(size);
        if (size != 0) m_w.PackRaw(v.Data(), size);
    }
    void Process(const EnumValue& v) { Code(FieldType::tEnum); m_w.PackInt(v.m_value); }
    void Process(const SmartEnum& v) { Code(FieldType::tSmartEnum); m_w.PackInt(v.CastToInt()); }

    void VectorBegin(IArray& arr)
    {
        Code(FieldType::tVector);
        m_w.PackUInt(arr.Size());
    }

private:
    void Code(FieldType::Type t) { m_w.PackUInt(unsigned(t)); }
    static uint32_t Size32(size_t n)
    {
        ESS_ASSERT(n <= UINT32_MAX);
        return uint32_t(n);
    }
    W& m_w;
};

// Reads each simple value: its code (checked), then the value, over a low-level
// msgpack reader R (see MsgPackDeserializer). Wire input never asserts: every
// refusal is an exception.
template<class R>
class KtDeserializer
{
public:
    explicit KtDeserializer(R& r) : m_r(r) {}

    void Process(bool& v)
    {
        CodeAsUChar(FieldType::tBool);
        uint8_t b = 0;
        m_r >> b;
        v = b != 0;
    }
    void Process(uint8_t& v) { CodeAsInt(FieldType::tUChar); m_r >> v; }
    void Process(int16_t& v) { CodeAsInt(FieldType::tShort); m_r >> v; }
    void Process(int32_t& v) { CodeAsInt(FieldType::tInt); m_r >> v; }
    void Process(int64_t& v) { CodeAsInt(FieldType::tInt64); m_r >> v; }
    void Process(uint16_t& v) { CodeAsInt(FieldType::tUShort); m_r >> v; }
    void Process(uint32_t& v) { CodeAsInt(FieldType::tUInt); m_r >> v; }
    void Process(uint64_t& v) { CodeAsInt(FieldType::tUInt64); m_r >> v; }
    void Process(float& v) { CodeAsInt(FieldType::tFloat); m_r >> v; }
    void Process(double& v) { CodeAsInt(FieldType::tDouble); m_r >> v; }
    void Process(std::string& v) { CodeAsInt(FieldType::tString); m_r >> v; }
    void Process(std::wstring& v)
    {
        CodeAsUChar(FieldType::tWString);
        uint32_t count = 0;
        m_r >> count;
        std::u16string units;
        // Every unit takes at least one byte: reserve no more than the input holds.
        units.reserve(std::min<uint64_t>(count, m_r.BytesLeft()));
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t u = 0;
            m_r >> u;
            units.push_back(char16_t(u));
        }
        v = FromUtf16Units(units);
    }
    void Process(Utils::ByteArray& v)
    {
        CodeAsUChar(FieldType::tByteArray);
        uint32_t size = 0;
        m_r >> size;
        if (size == 0) {
            v = Utils::ByteArray();
            return;
        }
        m_r.Get(v, size);
    }
    void Process(EnumValue& v)
    {
        CodeAsUChar(FieldType::tEnum);
        int32_t i = 0;
        m_r >> i;
        v = EnumValue(i);
    }
    void Process(SmartEnum& v)
    {
        CodeAsUChar(FieldType::tSmartEnum);
        int32_t i = 0;
        m_r >> i;
        v.FromInt(i, true);
    }

    void VectorBegin(IArray& arr, const FieldType& itemType)
    {
        CodeAsUChar(FieldType::tVector);
        uint32_t count = 0;
        m_r >> count;
        // Refuse a count the remaining input cannot hold before any item is made.
        uint64_t minItem = 2; // a simple item: code byte and a one-byte value
        if (itemType.m_type == FieldType::tComplexType) {
            ESS_ASSERT(itemType.m_complexType);
            minItem = std::max<uint64_t>(1, MinEncodedSize(*itemType.m_complexType));
        }
        const uint64_t left = m_r.BytesLeft();
        if (count > left / minItem) {
            ESS_THROW_MSG(ESS::Exception, L"Not enough byte to deserialize vector of " + std::to_wstring(count) +
                                              L" items: " + std::to_wstring(left) + L" bytes left");
        }
        arr.Resize(count);
    }

private:
    void CodeAsInt(FieldType::Type t)
    {
        int32_t code = 0;
        m_r >> code;
        TypeCheckup(t, code);
    }
    void CodeAsUChar(FieldType::Type t)
    {
        uint8_t code = 0;
        m_r >> code;
        TypeCheckup(t, code);
    }
    R& m_r;
};

// Processor of the positional msgpack walk, writing or reading through S.
template<class S>
class KtMetaSerializationProcessor : public ProcessorHooksBase
{
public:
    explicit KtMetaSerializationProcessor(S& s) : m_s(s) {}

    static const TypedCall<MetaDispatcher::CallForField<KtMetaSerializationProcessor>>& FieldTable()
    {
        return StdTables<KtMetaSerializationProcessor>::Fields();
    }
    static const TypedCall<MetaDispatcher::CallForArrItem<KtMetaSerializationProcessor>>& ItemTable()
    {
        return StdTables<KtMetaSerializationProcessor>::Items();
    }

    template<class T>
    void Field(const DispatchedField&, T& value) { m_s.Process(value); }

    // A simple vector item is written and read exactly like a field of its type.
    template<class T>
    void Item(const DispatchedVector&, uint32_t, T& value) { m_s.Process(value); }

    void VectorBegin(const DispatchedVector& v)
    {
        ESS_ASSERT(v.m_vector);
        if constexpr (requires { m_s.VectorBegin(*v.m_vector); }) {
            m_s.VectorBegin(*v.m_vector);
        } else {
            m_s.VectorBegin(*v.m_vector, *v.m_field.m_type.m_itemType);
        }
    }

private:
    S& m_s;
};

} // namespace KtMeta
