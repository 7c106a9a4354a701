/*
 * Supplies reflected sample classes and byte helpers for the tests. Each object type lists its
 * members in BuildMetaInfo, and that list drives clearing, rendering and the positional form. Most
 * constructors call Clear, which looks up the description and then resets the fields, so a new
 * object starts from known values and its class is already described. The hex helpers let tests
 * write and compare encoded bytes as text.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "KtMeta/KtMetaEnum.h"
#include "KtMeta/KtMetaInfo.h"
#include "KtMeta/KtMetaObject.h"
#include "Utils/Core/ByteArray.h"

namespace KtMetaTest {

// Values differ from indexes on purpose.
class Color : public KtMeta::SmartEnumT<Color>
{
public:
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table()
    {
        // Names and values pair up by index. Value 7 stands at indexes 1 and 3, so a test can tell
        // a lookup by value from one by name.
        static const char* const names[] = {"Red", "Green", "Blue", "Green2"};
        static const int32_t values[] = {0, 7, 300, 7};
        // Function-local statics are built on first use and live until the program ends, so the
        // returned reference stays valid.
        static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
        return info;
    }
};

// No entry of value 0: cannot be cleared.
class NoZero : public KtMeta::SmartEnumT<NoZero>
{
public:
    using SmartEnumT::SmartEnumT;
    static const KtMeta::EnumRawInfo& Table()
    {
        static const char* const names[] = {"One"};
        static const int32_t values[] = {1};
        static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
        return info;
    }
};

// One reflected field of type T, named m_v.
template<class T>
struct One : KtMeta::Object
{
    T m_v{};
    // Inside a constructor virtual calls resolve to the class being built, so Clear works from the
    // description made here.
    One() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_v);
        return info;
    }
};

struct Empty : KtMeta::Object
{
    Empty() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override { return boost::make_shared<KtMeta::Info>(this); }
};

struct AudioDevice : KtMeta::Object
{
    std::wstring m_pjName;
    std::wstring m_uiName;
    AudioDevice() { Clear(); }
    // Needs no Clear, because both fields are set from the arguments.
    AudioDevice(const std::wstring& pj, const std::wstring& ui) : m_pjName(pj), m_uiName(ui) {}
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_pjName);
        KT_META_FIELD(info, m_uiName);
        return info;
    }
};

struct AudioDeviceList : KtMeta::Object
{
    std::vector<AudioDevice> m_devices;
    // Without an initializer this and m_default are indeterminate until Clear in the constructor
    // sets them, so that call must stay.
    bool m_input;
    int32_t m_default;
    AudioDeviceList() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_devices);
        KT_META_FIELD(info, m_input);
        KT_META_FIELD(info, m_default);
        return info;
    }
};

// Nests a list that itself holds a vector of objects, which gives a walk three object levels deep.
struct DeviceUpdate : KtMeta::Object
{
    std::string m_reason;
    AudioDeviceList m_speakers;
    DeviceUpdate() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_reason);
        KT_META_FIELD(info, m_speakers);
        return info;
    }
};

// The layout of the documented 29-byte example: a base with an int32, then a string,
// a vector of strings, a nested object with a uint16, a bool, a wide string and two
// byte arrays.
struct ExBase : KtMeta::Object
{
    int32_t m_base;
    ExBase() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_base);
        return info;
    }
};

struct ExPort : KtMeta::Object
{
    uint16_t m_port;
    ExPort() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_port);
        return info;
    }
};

// Its smallest positional form takes 16 bytes: 2 for the base field, 2 for the port inside
// m_nested and 2 for each of the six other fields.
struct Example : ExBase
{
    std::string m_name;
    std::vector<std::string> m_list;
    ExPort m_nested;
    bool m_flag;
    std::wstring m_text;
    Utils::ByteArray m_data;
    Utils::ByteArray m_empty;
    // The ExBase constructor has already cleared its own part, at a time when the dynamic class
    // was still ExBase. This call covers the whole object, base part included.
    Example() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        // Links the base description, whose fields come before the ones added below.
        info->SetBase<ExBase>(this);
        // The order of these lines is the order of the walk, and so of the values in the
        // positional form; moving one changes the encoding even if the members stay put.
        KT_META_FIELD(info, m_name);
        KT_META_FIELD(info, m_list);
        KT_META_FIELD(info, m_nested);
        KT_META_FIELD(info, m_flag);
        KT_META_FIELD(info, m_text);
        KT_META_FIELD(info, m_data);
        KT_META_FIELD(info, m_empty);
        return info;
    }
};

// Every field type, for clearing and round trips.
struct AllTypes : KtMeta::Object
{
    bool m_bool;
    uint8_t m_u8;
    int16_t m_i16;
    int32_t m_i32;
    int64_t m_i64;
    uint16_t m_u16;
    uint32_t m_u32;
    uint64_t m_u64;
    float m_f;
    double m_d;
    std::string m_s;
    std::wstring m_ws;
    Utils::ByteArray m_ba;
    Color m_color;
    std::vector<int32_t> m_ints;
    std::vector<AudioDevice> m_devs;
    AudioDeviceList m_list;
    AllTypes() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_bool);
        KT_META_FIELD(info, m_u8);
        KT_META_FIELD(info, m_i16);
        KT_META_FIELD(info, m_i32);
        KT_META_FIELD(info, m_i64);
        KT_META_FIELD(info, m_u16);
        KT_META_FIELD(info, m_u32);
        KT_META_FIELD(info, m_u64);
        KT_META_FIELD(info, m_f);
        KT_META_FIELD(info, m_d);
        KT_META_FIELD(info, m_s);
        KT_META_FIELD(info, m_ws);
        KT_META_FIELD(info, m_ba);
        KT_META_FIELD(info, m_color);
        KT_META_FIELD(info, m_ints);
        KT_META_FIELD(info, m_devs);
        KT_META_FIELD(info, m_list);
        return info;
    }
};

// An empty vector gives a default-constructed array, so its data pointer, which may be null, is
// not passed on.
inline Utils::ByteArray Bytes(const std::vector<uint8_t>& v)
{
    return v.empty() ? Utils::ByteArray() : Utils::ByteArray(v.data(), unsigned(v.size()));
}

inline std::vector<uint8_t> ToVec(const Utils::ByteArray& b)
{
    // Returns before Data is called, so no pointer is needed from an empty or null array.
    if (b.Size() == 0) return {};
    const uint8_t* p = b.Data();
    return std::vector<uint8_t>(p, p + b.Size());
}

// "0a a2 61" -> bytes
inline std::vector<uint8_t> Hex(const std::string& text)
{
    // Spaces are dropped before pairing, so "0aa2 61" gives the same three bytes. An odd last
    // digit is ignored, and a pair that does not start with a hex digit makes std::stoul throw.
    std::vector<uint8_t> r;
    std::string digits;
    for (char c : text) if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) r.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return r;
}

// Reverses Hex in its spaced lower-case form: the byte 0xa2 becomes "a2", with one space between
// bytes and none at the ends.
inline std::string ToHex(const std::vector<uint8_t>& v)
{
    static const char d[] = "0123456789abcdef";
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) r += ' ';
        r += d[v[i] >> 4];
        r += d[v[i] & 0xf];
    }
    return r;
}

} // namespace KtMetaTest
