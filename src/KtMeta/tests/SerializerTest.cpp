/*
 * Pins down the byte format of KtMetaMsgpackSerializer from both sides: fixed objects must give
 * exact hex, and fixed hex must either fill an object or be refused with an exact text. On the
 * wire a field is a type code followed by its msgpack value, while a nested object adds no code
 * and just lays out its fields in order. Small helpers turn objects into hex and hex into a
 * verdict, so most cases are rows of strings. A randomised test also compares the output with a
 * stream packed through msgpack-cxx, then reads it back and writes it again.
 */
#include <cstring>
#include <functional>
#include <random>
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "KtMeta/KtMetaMsgpackSerializer.h"
#include "Utils/Core/StringUtils.h"
#include "Fixtures.h"

using namespace KtMetaTest;
using KtMeta::KtMetaMsgpackSerializer;

namespace {

// Starts from a fresh ByteArray, so the hex covers just what Serialize appended. Expected strings
// must match it character for character: lower-case pairs separated by single spaces.
template<class T>
std::string Written(const T& obj)
{
    Utils::ByteArray out;
    KtMetaMsgpackSerializer::Serialize(obj, out);
    return ToHex(ToVec(out));
}

// T picks the type code, so it matters how it is deduced: MakeOne(1.5f) is written with code 8 and
// MakeOne(1.5) with code 9. Integer cases name T explicitly for that reason.
template<class T>
One<T> MakeOne(const T& v)
{
    One<T> o;
    o.m_v = v;
    return o;
}

// "ok" or the refusal's text, prefixed by the kind of failure.
template<class T>
std::string ReadText(T& obj, const std::string& hex)
{
    // obj keeps whatever was read before a throw, and callers may inspect it afterwards. An
    // exception of another type is not caught here and fails the calling test.
    try {
        KtMetaMsgpackSerializer::Deserialize(obj, Bytes(Hex(hex)));
        return "ok";
    } catch (const ESS::Exception& e) {
        return Utils::UnicodeToUtf8(e.Message());
    } catch (const msgpack::type_error& e) {
        return std::string("type_error: ") + e.what();
    } catch (const msgpack::parse_error& e) {
        return std::string("parse_error: ") + e.what();
    }
}

Example WorkedExample()
{
    Example e;
    e.m_base = -5;
    e.m_name = "ab";
    e.m_list = {"x"};
    e.m_nested.m_port = 8100;
    e.m_flag = true;
    e.m_text = L"\u00e9t";
    e.m_data = Bytes({1, 2});
    return e;
}

// By field: 03 fb is -5; 0a a2 61 62 is "ab"; 0f 01 0a a1 78 is a list of one string; 05 cd 1f a4
// is port 8100 of the nested object; 00 01 is true; 0b 02 cc e9 74 is two wide units; 0c 02 a2 01
// 02 is two bytes; 0c 00 is m_empty, which WorkedExample leaves unset. Together that is 29 bytes.
const char* const g_workedExample = "03 fb 0a a2 61 62 0f 01 0a a1 78 05 cd 1f a4 00 01 0b 02 cc e9 74 0c 02 a2 01 02 0c 00";

} // namespace

// ------------------------------------------------------------ writer

TEST(KtMetaWriter, ItemFormsAndSizeBoundaries)
{
    // std::function hides the different One<T> types so that one table can hold them all;
    // serialization runs in the loop below, not while the table is built.
    struct Case { const char* name; std::function<std::string()> write; std::string hex; };
    // Integers take the shortest form for their value, whatever the field's width, and
    // non-negative ones use the unsigned markers even in signed fields: int32 200 is cc c8, int16
    // -200 is d1 ff 38. Strings use a0 plus the length up to 31, then da with a two-byte length,
    // then db from 65536. Long cases compare a prefix: n bytes print as 3n-1 characters, so
    // substr(0, 11) keeps four bytes.
    const std::vector<Case> cases = {
        {"bool false", [] { return Written(MakeOne(false)); }, "00 00"},
        {"bool true", [] { return Written(MakeOne(true)); }, "00 01"},
        {"uint8 127", [] { return Written(MakeOne<uint8_t>(127)); }, "01 7f"},
        {"uint8 255", [] { return Written(MakeOne<uint8_t>(255)); }, "01 cc ff"},
        {"int32 127", [] { return Written(MakeOne<int32_t>(127)); }, "03 7f"},
        {"int32 128", [] { return Written(MakeOne<int32_t>(128)); }, "03 cc 80"},
        {"int32 200", [] { return Written(MakeOne<int32_t>(200)); }, "03 cc c8"},
        {"int32 256", [] { return Written(MakeOne<int32_t>(256)); }, "03 cd 01 00"},
        {"int32 65536", [] { return Written(MakeOne<int32_t>(65536)); }, "03 ce 00 01 00 00"},
        {"int32 -32", [] { return Written(MakeOne<int32_t>(-32)); }, "03 e0"},
        {"int32 -33", [] { return Written(MakeOne<int32_t>(-33)); }, "03 d0 df"},
        {"int32 -128", [] { return Written(MakeOne<int32_t>(-128)); }, "03 d0 80"},
        {"int32 -129", [] { return Written(MakeOne<int32_t>(-129)); }, "03 d1 ff 7f"},
        {"int32 -32769", [] { return Written(MakeOne<int32_t>(-32769)); }, "03 d2 ff ff 7f ff"},
        {"int16 -200", [] { return Written(MakeOne<int16_t>(-200)); }, "02 d1 ff 38"},
        {"uint16 300", [] { return Written(MakeOne<uint16_t>(300)); }, "05 cd 01 2c"},
        {"uint32 max", [] { return Written(MakeOne<uint32_t>(UINT32_MAX)); }, "06 ce ff ff ff ff"},
        {"int64 2^32", [] { return Written(MakeOne<int64_t>(int64_t(1) << 32)); }, "04 cf 00 00 00 01 00 00 00 00"},
        {"int64 -2^31-1", [] { return Written(MakeOne<int64_t>(-(int64_t(1) << 31) - 1)); }, "04 d3 ff ff ff ff 7f ff ff ff"},
        {"int64 -2^31", [] { return Written(MakeOne<int64_t>(-(int64_t(1) << 31))); }, "04 d2 80 00 00 00"},
        {"uint64 2^32", [] { return Written(MakeOne<uint64_t>(uint64_t(1) << 32)); }, "07 cf 00 00 00 01 00 00 00 00"},
        {"float 1.5", [] { return Written(MakeOne(1.5f)); }, "08 ca 3f c0 00 00"},
        {"float 0", [] { return Written(MakeOne(0.0f)); }, "08 ca 00 00 00 00"},
        {"double -2", [] { return Written(MakeOne(-2.0)); }, "09 cb c0 00 00 00 00 00 00 00"},
        {"double 1.5", [] { return Written(MakeOne(1.5)); }, "09 cb 3f f8 00 00 00 00 00 00"},
        {"empty string", [] { return Written(MakeOne(std::string())); }, "0a a0"},
        {"string 31", [] { return Written(MakeOne(std::string(31, 'a'))).substr(0, 5); }, "0a bf"},
        {"string 32", [] { return Written(MakeOne(std::string(32, 'a'))).substr(0, 11); }, "0a da 00 20"},
        {"string 40", [] { return Written(MakeOne(std::string(40, 'a'))).substr(0, 11); }, "0a da 00 28"},
        {"string 65535", [] { return Written(MakeOne(std::string(65535, 'a'))).substr(0, 11); }, "0a da ff ff"},
        {"string 65536", [] { return Written(MakeOne(std::string(65536, 'a'))).substr(0, 17); }, "0a db 00 01 00 00"},
        {"wide string", [] { return Written(MakeOne(std::wstring(L"A\u00e9\u20ac"))); }, "0b 03 41 cc e9 cd 20 ac"},
        {"wide non-BMP", [] { return Written(MakeOne(std::wstring(L"\U0001F600"))); }, "0b 02 cd d8 3d cd de 00"},
        {"null byte array", [] { return Written(MakeOne(Utils::ByteArray())); }, "0c 00"},
        {"empty byte array", [] { return Written(MakeOne(Utils::ByteArray(0u, 0, 4))); }, "0c 00"},
        {"byte array 2", [] { return Written(MakeOne(Bytes({7, 8}))); }, "0c 02 a2 07 08"},
        {"byte array 200", [] { return Written(MakeOne(Utils::ByteArray(200u, 1))).substr(0, 17); }, "0c cc c8 da 00 c8"},
        {"smart enum value", [] { return Written(MakeOne(Color(300))); }, "0e cd 01 2c"},
        {"empty vector", [] { return Written(MakeOne(std::vector<std::string>())); }, "0f 00"},
        {"vector of ints", [] { return Written(MakeOne(std::vector<int32_t>{1, -1})); }, "0f 02 03 01 03 ff"},
        {"vector of objects", [] { return Written(MakeOne(std::vector<AudioDevice>{AudioDevice(L"a", L"")})); },
         "0f 01 0b 01 61 0b 00"},
        {"no fields", [] { return Written(Empty()); }, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hex, c.write()) << c.name;
}

TEST(KtMetaWriter, WorkedExampleBothWays)
{
    EXPECT_EQ(g_workedExample, Written(WorkedExample()));

    Example back;
    // Stale items, more of them than the stream holds, show that reading replaces a vector instead
    // of appending to it or overwriting just its start.
    back.m_list = {"old", "older"};
    ASSERT_EQ("ok", ReadText(back, g_workedExample));
    Example want = WorkedExample();
    EXPECT_EQ(want.m_base, back.m_base);
    EXPECT_EQ(want.m_name, back.m_name);
    EXPECT_EQ(want.m_list, back.m_list);
    EXPECT_EQ(want.m_nested.m_port, back.m_nested.m_port);
    EXPECT_EQ(want.m_flag, back.m_flag);
    EXPECT_EQ(want.m_text, back.m_text);
    EXPECT_EQ(ToVec(want.m_data), ToVec(back.m_data));
    EXPECT_TRUE(back.m_empty.IsNull());
}

TEST(KtMetaWriter, AppendsAfterExistingBytesAndReservedRoom)
{
    // Serialize must add to the caller's buffer: the two bytes already there stay in front of 03
    // 01.
    Utils::ByteArray out = Bytes({0xaa, 0xbb});
    KtMetaMsgpackSerializer::Serialize(MakeOne<int32_t>(1), out);
    EXPECT_EQ("aa bb 03 01", ToHex(ToVec(out)));

    // Size 0 with room for 64 bytes. The worked example needs 29, so it fits and the capacity must
    // not change.
    Utils::ByteArray reserved(0u, 0, 64);
    KtMetaMsgpackSerializer::Serialize(WorkedExample(), reserved);
    EXPECT_EQ(64u, reserved.Capacity()); // room reserved by the caller is used, not replaced
    EXPECT_EQ(29u, reserved.Size());
}

// Builds the expected stream of AllTypes field by field with msgpack-cxx's own packer.
static std::string PackWithMsgpack(const AllTypes& a)
{
    // The statements below follow the field order of AllTypes, since the stream holds no field
    // names. A field added to that type needs its line here at the same position, or the
    // comparison fails.
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    auto code = [&](unsigned c) { pk.pack(uint8_t(c)); };
    // Wide text is a count of UTF-16 units, then each unit as an integer without a code of its
    // own. U+1F600 therefore counts as 2 units, d83d and de00.
    auto wide = [&](const std::wstring& w) {
        std::u16string u = KtMeta::ToUtf16Units(w);
        code(11);
        pk.pack(uint32_t(u.size()));
        for (char16_t c : u) pk.pack(uint16_t(c));
    };
    // A bool travels as the integer 0 or 1. Packing it as a bool would give msgpack's c2 or c3,
    // and the reader refuses c3 with a bad cast.
    code(0); pk.pack(uint8_t(a.m_bool ? 1 : 0));
    code(1); pk.pack(a.m_u8);
    code(2); pk.pack(a.m_i16);
    code(3); pk.pack(a.m_i32);
    code(4); pk.pack(a.m_i64);
    code(5); pk.pack(a.m_u16);
    code(6); pk.pack(a.m_u32);
    code(7); pk.pack(a.m_u64);
    // msgpack-cxx writes integral floats as integers; the wire keeps ca / cb always.
    auto bits = [&](uint8_t marker, const void* p, unsigned n) {
        // On a little-endian host memcpy leaves the value in the low n bytes of b, and the loop
        // emits them highest first, as msgpack requires. For 1.5f, b is 0x3fc00000 and the output
        // is ca 3f c0 00 00.
        uint64_t b = 0;
        std::memcpy(&b, p, n);
        char out[9] = {char(marker)};
        for (unsigned i = 0; i < n; ++i) out[1 + i] = char(b >> (8 * (n - 1 - i)));
        buf.write(out, 1 + n);
    };
    code(8); bits(0xca, &a.m_f, 4);
    code(9); bits(0xcb, &a.m_d, 8);
    // pack_v4raw knows no one-byte length form. A 40-character string starts with da 00 28, where
    // an ordinary pack of a std::string would start with d9 28, a marker the reader rejects.
    code(10); pk.pack_v4raw(uint32_t(a.m_s.size())); pk.pack_v4raw_body(a.m_s.data(), uint32_t(a.m_s.size()));
    wide(a.m_ws);
    code(12); pk.pack(uint32_t(a.m_ba.Size()));
    // The size appears twice for a non-empty array: as a count and again in the raw header. An
    // empty array ends after its zero count, without an a0 item.
    if (a.m_ba.Size()) { pk.pack_v4raw(a.m_ba.Size()); pk.pack_v4raw_body(reinterpret_cast<const char*>(a.m_ba.Data()), a.m_ba.Size()); }
    code(14); pk.pack(a.m_color.CastToInt());
    code(15); pk.pack(uint32_t(a.m_ints.size()));
    // Items of a simple type each repeat their own code, so {1, -1} becomes 0f 02 03 01 03 ff.
    for (int32_t i : a.m_ints) { code(3); pk.pack(i); }
    code(15); pk.pack(uint32_t(a.m_devs.size()));
    for (const auto& d : a.m_devs) { wide(d.m_pjName); wide(d.m_uiName); }
    // m_list is a nested object, so its devices, m_input and m_default follow directly, with
    // nothing to mark where it begins or ends.
    code(15); pk.pack(uint32_t(a.m_list.m_devices.size()));
    for (const auto& d : a.m_list.m_devices) { wide(d.m_pjName); wide(d.m_uiName); }
    code(0); pk.pack(uint8_t(a.m_list.m_input ? 1 : 0));
    code(3); pk.pack(a.m_list.m_default);
    return ToHex(std::vector<uint8_t>(buf.data(), buf.data() + buf.size()));
}

TEST(KtMetaWriter, MatchesMsgpackPackerAndRoundTripsForRandomValues)
{
    // The fixed seed repeats the same values on each run, so a reported round number is enough to
    // reach a failure again.
    std::mt19937_64 rng(20240611);
    // Mostly values near the form boundaries, sometimes anything.
    auto edgy = [&](int bits) -> uint64_t {
        static const uint64_t edges[] = {0, 1, 31, 32, 127, 128, 255, 256, 0x7fff, 0x8000, 0xffff, 0x10000,
                                         0x7fffffff, 0x80000000ull, 0xffffffffull, 0x100000000ull};
        // Two draws in three take an edge and shift it by -1, 0 or +1; for edge 0 the shift by -1
        // wraps to all ones, which is fine for unsigned arithmetic.
        uint64_t v = rng() % 3 ? edges[rng() % std::size(edges)] + (rng() % 3) - 1 : rng();
        // Two's complement negation without signed overflow. Edge 128 shifted to 129 becomes
        // 0xff7f after the 16-bit mask, which m_i16 receives as -129, the first value that needs
        // d1.
        if (rng() % 2) v = ~v + 1; // negative side
        // 64 bits need their own branch because shifting a 64-bit value by 64 is undefined.
        return bits == 64 ? v : v & ((uint64_t(1) << bits) - 1);
    };
    // Lengths run from 0 to maxLen inclusive, and the bytes may be zeros or invalid UTF-8: a
    // std::string has to travel as raw bytes.
    auto text = [&](size_t maxLen) {
        std::string s(rng() % (maxLen + 1), '\0');
        for (auto& c : s) c = char(rng());
        return s;
    };
    // Surrogates come only from picks, since the other branch stays below 0xd800. A d800 followed
    // by dc00 gives the same units as the single character U+10000, so the test later compares
    // units, not wstrings.
    auto wtext = [&] {
        std::wstring w(rng() % 6, L'\0');
        for (auto& c : w) {
            static const uint32_t picks[] = {0x41, 0x7f, 0x80, 0xe9, 0xff, 0x100, 0x20ac, 0xd800, 0xdc00, 0xffff, 0x1f600, 0x10ffff};
            c = wchar_t(rng() % 2 ? picks[rng() % std::size(picks)] : rng() % 0xd800);
        }
        return w;
    };
    // The reader refuses enum values outside the table of Color, so a random number here would
    // break the round trip.
    static const int32_t colors[] = {0, 7, 300};

    for (int round = 0; round < 500; ++round) {
        AllTypes a;
        a.m_bool = rng() % 2;
        a.m_u8 = uint8_t(edgy(8));
        a.m_i16 = int16_t(edgy(16));
        a.m_i32 = int32_t(edgy(32));
        a.m_i64 = int64_t(edgy(64));
        a.m_u16 = uint16_t(edgy(16));
        a.m_u32 = uint32_t(edgy(32));
        a.m_u64 = edgy(64);
        // Random bit patterns include NaNs, infinities and denormals. memcpy keeps the bits exact,
        // and because NaN never equals itself the round trip is judged by bytes.
        uint32_t fb = uint32_t(rng());
        std::memcpy(&a.m_f, &fb, 4);
        uint64_t db = rng();
        std::memcpy(&a.m_d, &db, 8);
        // One round in four uses whole numbers, the values msgpack-cxx would shorten to integers.
        // Negating a double 0 gives -0.0, whose sign bit must survive too.
        if (rng() % 4 == 0) { a.m_f = float(rng() % 5); a.m_d = -double(rng() % 5); }
        // One round in eight allows up to 70000 bytes, so that some strings pass 65535 and need
        // the db header.
        a.m_s = text(rng() % 8 ? 40 : 70000);
        a.m_ws = wtext();
        std::string raw = text(rng() % 8 ? 40 : 300);
        if (!raw.empty()) a.m_ba = Utils::ByteArray(raw);
        a.m_color = Color(colors[rng() % 3]);
        a.m_ints.resize(rng() % 4);
        for (auto& i : a.m_ints) i = int32_t(edgy(32));
        a.m_devs.resize(rng() % 3);
        for (auto& d : a.m_devs) { d.m_pjName = wtext(); d.m_uiName = wtext(); }
        a.m_list.m_devices.resize(rng() % 2, AudioDevice(L"d", L"u"));
        a.m_list.m_input = rng() % 2;
        a.m_list.m_default = int32_t(edgy(32));

        Utils::ByteArray out;
        KtMetaMsgpackSerializer::Serialize(a, out);
        ASSERT_EQ(PackWithMsgpack(a), ToHex(ToVec(out))) << "round " << round;

        // Writing b again checks all fields at once: a value lost or changed in reading would show
        // up as different bytes. The comparisons after it name a few fields directly, for a
        // clearer failure.
        AllTypes b;
        ASSERT_NO_THROW(KtMetaMsgpackSerializer::Deserialize(b, out)) << ToHex(ToVec(out));
        Utils::ByteArray again;
        KtMetaMsgpackSerializer::Serialize(b, again);
        ASSERT_EQ(ToVec(out), ToVec(again)) << "round " << round;
        ASSERT_EQ(KtMeta::ToUtf16Units(a.m_ws), KtMeta::ToUtf16Units(b.m_ws)); // same units on the wire
        ASSERT_EQ(a.m_i64, b.m_i64);
        ASSERT_EQ(a.m_s, b.m_s);
    }
}

// ------------------------------------------------------------ reader

TEST(KtMetaReader, RefusesMalformedInputWithItsText)
{
    struct Case { const char* name; std::function<std::string(const std::string&)> read; std::string hex; std::string text; };
    // Each reader builds a new object per call, so no case sees values left by an earlier one.
    auto i32 = [](const std::string& h) { One<int32_t> o; return ReadText(o, h); };
    auto i16 = [](const std::string& h) { One<int16_t> o; return ReadText(o, h); };
    auto u8 = [](const std::string& h) { One<uint8_t> o; return ReadText(o, h); };
    auto i64 = [](const std::string& h) { One<int64_t> o; return ReadText(o, h); };
    auto bo = [](const std::string& h) { One<bool> o; return ReadText(o, h); };
    auto fl = [](const std::string& h) { One<float> o; return ReadText(o, h); };
    auto str = [](const std::string& h) { One<std::string> o; return ReadText(o, h); };
    auto ws = [](const std::string& h) { One<std::wstring> o; return ReadText(o, h); };
    auto ba = [](const std::string& h) { One<Utils::ByteArray> o; return ReadText(o, h); };
    auto en = [](const std::string& h) { One<Color> o; return ReadText(o, h); };
    auto vs = [](const std::string& h) { One<std::vector<std::string>> o; return ReadText(o, h); };
    auto vd = [](const std::string& h) { One<std::vector<AudioDevice>> o; return ReadText(o, h); };
    auto em = [](const std::string& h) { Empty o; return ReadText(o, h); };
    const std::string bad = "type_error: bad cast", parse = "parse_error: parse error";
    // Values are judged by range, not by form: d0 05 is a valid int32, while cd 9c 40 (40000) does
    // not fit an int16. A well-formed item of the wrong kind gives a bad cast, but bin, ext, str8
    // and c1 markers give a parse error. Vector counts are checked against the bytes left: three
    // strings need at least 2 bytes each, so 4 remaining bytes are refused before any item is
    // read.
    const std::vector<Case> cases = {
        {"empty, no fields", em, "", "ok"},
        {"empty, int code", i32, "", "Not enough byte to deserialize int"},
        {"empty, uchar code", bo, "", "Not enough byte to deserialize unsigned char"},
        {"cut in value", i32, "03", "Not enough byte to deserialize int"},
        {"cut in string", str, "0a a3 61", "Not enough byte to deserialize std::string"},
        {"cut in 64-bit", i64, "04 cf 00", "Not enough byte to deserialize long"},
        {"one byte left", i32, "03 05 00", "After deserialization 1 bytes left unused. Possibly wrong input data."},
        {"leftover no fields", em, "01 02", "After deserialization 2 bytes left unused. Possibly wrong input data."},
        {"wrong code", i32, "06 05", "Another type expected: expected: 3, actual: 6"},
        {"negative code as int", i32, "ff 05", "Another type expected: expected: 3, actual: -1"},
        {"negative code as uchar", bo, "ff 01", bad},
        {"msgpack true", bo, "00 c3", bad},
        {"bool 5", bo, "00 05", "ok"},
        {"int16 40000", i16, "02 cd 9c 40", bad},
        {"int16 -32769", i16, "02 d2 ff ff 7f ff", bad},
        {"int32 d0 05", i32, "03 d0 05", "ok"},
        {"uint8 256", u8, "01 cd 01 00", bad},
        {"uint8 negative", u8, "01 ff", bad},
        {"int64 2^63", i64, "04 cf 80 00 00 00 00 00 00 00", bad},
        {"nil as int", i32, "03 c0", bad},
        {"float from int", fl, "08 05", bad},
        {"float from double", fl, "08 cb 3f f8 00 00 00 00 00 00", "ok"},
        {"string as str8", str, "0a d9 01 61", parse},
        {"int from raw", i32, "03 a1 61", bad},
        {"array as int", i32, "03 91 01", bad},
        {"map as int", i32, "03 81 01 02", bad},
        {"cut array", i32, "03 92 01", "Not enough byte to deserialize int"},
        {"huge array", i32, "03 dd ff ff ff ff 01", "Not enough byte to deserialize int"},
        {"bad inside array", i32, "03 92 01 c1", parse},
        {"c1", i32, "03 c1", parse},
        {"bin8", i32, "03 c4 01 61", parse},
        {"ext8", i32, "03 c7 01 01 00", parse},
        {"fixext1", i32, "03 d4 01 00", parse},
        {"enum not in table", en, "0e 05", "Enum (KtMetaTest::Color) value 5 is not valid."},
        {"enum by value", en, "0e cd 01 2c", "ok"},
        {"byte array 0", ba, "0c 00", "ok"},
        {"byte array cut", ba, "0c 02", "Not enough byte to deserialize raw bytes array"},
        {"byte array longer item", ba, "0c 02 a3 01 02 03", "Wrong size"},
        {"byte array shorter item", ba, "0c 03 a2 01 02 ff", "Wrong size"},
        {"byte array non-raw", ba, "0c 02 05 05", bad},
        {"byte array 4 GiB", ba, "0c ce ff ff ff ff a0", "Not enough byte to deserialize raw bytes array"},
        {"wide 4G units", ws, "0b ce ff ff ff ff 41", "Not enough byte to deserialize unsigned short"},
        {"wide unit too big", ws, "0b 01 ce 00 01 00 00", bad},
        {"wide negative unit", ws, "0b 01 ff", bad},
        {"vector code", vs, "0e 00", "Another type expected: expected: 15, actual: 14"},
        {"vector 4G items", vs, "0f ce ff ff ff ff", "Not enough byte to deserialize vector of 4294967295 items: 0 bytes left"},
        {"vector more than input", vs, "0f 03 0a a0 0a a0", "Not enough byte to deserialize vector of 3 items: 4 bytes left"},
        {"object vector vs input", vd, "0f 02 0b 00 0b 00 0b", "Not enough byte to deserialize vector of 2 items: 5 bytes left"},
        {"vector item code", vs, "0f 01 03 01", "Another type expected: expected: 10, actual: 3"},
    };
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(c.text, c.read(c.hex)) << c.name << ": " << c.hex;
}

TEST(KtMetaReader, FillsFieldsAndVectors)
{
    One<std::vector<std::string>> v;
    v.m_v = {"keep"};
    ASSERT_EQ("ok", ReadText(v, "0f 03 0a a1 61 0a a0 0a a1 62"));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), v.m_v);
    // The same object is read again, so a zero count has to clear the three items of the previous
    // read.
    ASSERT_EQ("ok", ReadText(v, "0f 00"));
    EXPECT_TRUE(v.m_v.empty());

    One<Utils::ByteArray> b;
    // A preset byte shows that a zero count resets the field to a null array and does not just
    // skip it.
    b.m_v = Bytes({9});
    ASSERT_EQ("ok", ReadText(b, "0c 00"));
    EXPECT_TRUE(b.m_v.IsNull());

    // Fields before a failure keep what was read; the rest keep their values.
    AudioDeviceList l;
    l.m_default = 4;
    // 0f 00 is an empty device list and 00 01 sets m_input; the next code is 0 where m_default
    // needs 3, so the preset 4 stays.
    EXPECT_EQ("Another type expected: expected: 3, actual: 0", ReadText(l, "0f 00 00 01 00 01"));
    EXPECT_TRUE(l.m_input);
    EXPECT_EQ(4, l.m_default);
}

TEST(KtMetaReader, LoneSurrogatesSurviveAWayThrough)
{
    // In turn: two surrogates kept apart by a letter, a pair in reverse order, a proper pair, and
    // a lone high surrogate. Each must come back as identical bytes and still be convertible to
    // UTF-8 for display.
    for (const char* hex : {"0b 03 cd d8 00 41 cd dc 00", "0b 02 cd dc 00 cd d8 00", "0b 02 cd d8 3d cd de 00",
                            "0b 01 cd db ff"}) {
        One<std::wstring> w;
        ASSERT_EQ("ok", ReadText(w, hex)) << hex;
        EXPECT_EQ(hex, Written(w));
        EXPECT_NO_THROW(Utils::UnicodeToUtf8(w.ToString()));
    }
    One<std::wstring> w;
    ASSERT_EQ("ok", ReadText(w, "0b 03 cd d8 00 41 cd dc 00"));
    EXPECT_EQ((std::wstring{wchar_t(0xd800), L'A', wchar_t(0xdc00)}), w.m_v);
}

TEST(KtMetaReader, LargePayloadAcrossOldChunkSize)
{
    One<std::vector<std::string>> v;
    // Lengths cycle through 0 to 6, which makes 8994 characters. With 2 bytes of code and header
    // per string and 4 bytes for the vector, the stream is 14998 bytes, well above the 8192
    // asserted below.
    for (int i = 0; i < 3000; ++i) v.m_v.push_back(std::string(size_t(i % 7), char('a' + i % 26)));
    One<Utils::ByteArray> big;
    // A single item of 70000 bytes complements the many small ones: it is longer than 65535, so
    // both its count and its raw header need four-byte lengths.
    big.m_v = Utils::ByteArray(70000u, 0x5a);

    Utils::ByteArray out;
    KtMetaMsgpackSerializer::Serialize(v, out);
    ASSERT_GT(out.Size(), 8192u);
    One<std::vector<std::string>> back;
    KtMetaMsgpackSerializer::Deserialize(back, out);
    EXPECT_EQ(v.m_v, back.m_v);

    Utils::ByteArray outBig;
    KtMetaMsgpackSerializer::Serialize(big, outBig);
    One<Utils::ByteArray> backBig;
    KtMetaMsgpackSerializer::Deserialize(backBig, outBig);
    EXPECT_EQ(ToVec(big.m_v), ToVec(backBig.m_v));
}
