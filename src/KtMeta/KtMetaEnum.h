#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include "ESS/Assert.h"
#include "ESS/Exception.h"

namespace KtMeta {

// A plain enumeration value: what FromInt takes and what travels on the wire.
struct EnumValue
{
    int32_t m_value = 0;

    EnumValue() = default;
    EnumValue(int32_t v) : m_value(v) {}
    bool operator==(const EnumValue&) const = default;
};

// Constant table of one enumeration class; entry i pairs names[i] with values[i].
struct EnumRawInfo
{
    const char* const* names;
    const int32_t* values;
    unsigned count;

    bool IsValidIndex(unsigned i) const { return i < count; }
};

template<unsigned N>
constexpr EnumRawInfo MakeEnumRawInfo(const char* const (&names)[N], const int32_t (&values)[N])
{
    return EnumRawInfo{names, values, N};
}

// Base of every enumeration with a names table. An object always holds a valid index
// into its class's table. Used by one thread at a time, like any value.
class SmartEnum
{
public:
    class ConvertionException : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    virtual void SetValueIndex(unsigned val) = 0;
    virtual unsigned ValueIndex() const = 0;
    virtual ~SmartEnum() = default;
    virtual const EnumRawInfo& RawInfo() const = 0;

    // First entry whose value matches; otherwise false (value kept) or, with
    // throwOnError, ConvertionException "Enum (<type>) value <v> is not valid."
    bool FromInt(const EnumValue& value, bool throwOnError);
    // Exact, case-sensitive name match; same failure rules.
    bool FromString(const std::string& name, bool throwOnError);

    int32_t CastToInt() const;
    std::string ToString() const;

    // Demangled name of the dynamic enumeration class.
    std::string TypeName() const;

protected:
    SmartEnum() = default;
    SmartEnum(const SmartEnum&) = default;
    SmartEnum& operator=(const SmartEnum&) = default;
};

// The usual way to declare an enumeration class:
//   class Color : public KtMeta::SmartEnumT<Color> {
//   public:
//       using SmartEnumT::SmartEnumT;
//       static const KtMeta::EnumRawInfo& Table();
//   };
// Objects compare by their table values.
template<class TDerived>
class SmartEnumT : public SmartEnum
{
public:
    SmartEnumT() { FromInt(TDerived::Table().values[0], true); }
    SmartEnumT(int32_t value) { FromInt(value, true); }

    void SetValueIndex(unsigned val) override
    {
        ESS_ASSERT(RawInfo().IsValidIndex(val));
        m_valueIndex = val;
    }
    unsigned ValueIndex() const override { return m_valueIndex; }
    const EnumRawInfo& RawInfo() const override { return TDerived::Table(); }

    friend bool operator==(const TDerived& a, const TDerived& b) { return a.CastToInt() == b.CastToInt(); }
    friend std::strong_ordering operator<=>(const TDerived& a, const TDerived& b)
    {
        return a.CastToInt() <=> b.CastToInt();
    }

private:
    unsigned m_valueIndex = 0;
};

} // namespace KtMeta
