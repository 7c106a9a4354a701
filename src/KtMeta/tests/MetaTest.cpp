/*
 * Tests the reflection layer from the bottom up: enumeration lookups, cached descriptions, the
 * order of a walk, and then the clearing and text rendering built on that walk. Shared sample
 * classes come from the fixtures, while small local classes and a recording processor make the
 * order of hooks visible as text. Misuse by the program is expected to end the process, so those
 * cases run as death tests; bad values are expected to throw.
 */
#include <gtest/gtest.h>

#include "KtMeta/KtMetaDispatch.h"
#include "Utils/Core/StringUtils.h"
#include "Fixtures.h"
#include "TestSupport/Fatal.h"

using namespace KtMetaTest;
using KtMeta::FieldType;

namespace {

std::string Utf8(const std::wstring& w) { return Utils::UnicodeToUtf8(w); }

// Returns the message as UTF-8 for a plain comparison. The fallback text makes a missing throw
// show up as a mismatch, and an exception of another type passes through to the test framework.
template<class F>
std::string ThrownText(F f)
{
    try {
        f();
    } catch (const ESS::Exception& e) {
        return Utf8(e.Message());
    }
    return "no exception";
}

} // namespace

// ------------------------------------------------------------ smart enumerations

TEST(KtMetaEnum, ConvertsByValueAndName)
{
    Color c;
    EXPECT_EQ(0u, c.ValueIndex());
    EXPECT_EQ("Red", c.ToString());

    // Value 300 sits at index 2, which shows that the lookup goes by value and not by position.
    EXPECT_TRUE(c.FromInt(300, false));
    EXPECT_EQ(2u, c.ValueIndex());
    EXPECT_EQ(300, c.CastToInt());
    EXPECT_EQ("Blue", c.ToString());

    // Duplicate values and names: the first entry wins.
    EXPECT_TRUE(c.FromInt(7, true));
    EXPECT_EQ(1u, c.ValueIndex());
    EXPECT_TRUE(c.FromString("Green2", true));
    // Only the name separates this entry from index 1, since both hold the value 7.
    EXPECT_EQ(3u, c.ValueIndex());
    EXPECT_EQ(7, c.CastToInt());

    EXPECT_FALSE(c.FromString("blue", false)); // case matters
    EXPECT_FALSE(c.FromInt(1, false));
    EXPECT_EQ(3u, c.ValueIndex()); // unchanged
}

TEST(KtMetaEnum, FailuresNameTheDemangledClass)
{
    Color c(300);
    EXPECT_EQ("Enum (KtMetaTest::Color) value 1 is not valid.", ThrownText([&] { c.FromInt(1, true); }));
    EXPECT_EQ("Enum (KtMetaTest::Color) does not have value of red", ThrownText([&] { c.FromString("red", true); }));
    // The two refused conversions above left the earlier value in place.
    EXPECT_EQ(300, c.CastToInt());
    EXPECT_THROW(c.FromInt(-1, true), KtMeta::SmartEnum::ConvertionException);
    // Construction from a value makes the same check, and the table of NoZero holds only 1.
    EXPECT_THROW(NoZero(0), KtMeta::SmartEnum::ConvertionException);
}

TEST(KtMetaEnum, ComparesByValue)
{
    Color red, green(7), blue(300), green2;
    // Reached by name, because a lookup of 7 would stop at index 1 and both operands would then
    // have the same index.
    green2.FromString("Green2", true);
    EXPECT_TRUE(green == green2); // same value, other index
    EXPECT_TRUE(red < green);
    EXPECT_TRUE(blue > green);
    EXPECT_FALSE(red == blue);
}

TEST(KtMetaEnumDeathTest, IndexOutsideTableIsFatal)
{
    Color c;
    // The table has four entries, so 4 is the first index out of range. The statement runs in a
    // child process, whose exit code and output are matched; the backslashes keep the brackets and
    // dots of the expression literal.
    EXPECT_EXIT(c.SetValueIndex(4), testing::ExitedWithCode(3), ::TestSupport::FatalText("RawInfo\\(\\)\\.IsValidIndex\\(val\\)"));
}

// ------------------------------------------------------------ descriptions

TEST(KtMetaInfo, BuiltOnceAndShared)
{
    // Constructing these already describes and caches the class, because the constructors call
    // Clear.
    Example a, b;
    KtMeta::InfoPtr ia = a.MetaInfo();
    // Comparing addresses proves that one description is shared, where equal contents would not.
    EXPECT_EQ(ia.get(), b.MetaInfo().get());
    EXPECT_EQ("KtMetaTest::Example", ia->m_typeName);

    // A second offer for a cached name leaves the first in place.
    boost::shared_ptr<KtMeta::Info> other = a.BuildMetaInfo();
    KtMeta::DefaultMetaCache::Put(other);
    EXPECT_EQ(ia.get(), a.MetaInfo().get());

    // Nested, base and vector item classes are cached under their own names.
    ASSERT_TRUE(ia->m_base);
    EXPECT_EQ(ia->m_base.get(), KtMeta::DefaultMetaCache::Get(typeid(ExBase).name()).get());
    EXPECT_TRUE(KtMeta::DefaultMetaCache::Get(typeid(ExPort).name()));
    // Example holds no AudioDevice, so AllTypes is constructed to get that class described. Its
    // vectors are empty, which shows that an item class is cached without any item existing.
    AllTypes all;
    EXPECT_TRUE(KtMeta::DefaultMetaCache::Get(typeid(AudioDevice).name()));
}

TEST(KtMetaInfo, FieldsInOrderWithOffsets)
{
    Example e;
    KtMeta::InfoPtr info = e.MetaInfo();
    std::vector<std::string> names;
    for (const auto& f : info->m_fields) names.push_back(f.m_name);
    // The base's own field is absent here, since it belongs to the description linked through
    // m_base.
    EXPECT_EQ((std::vector<std::string>{"m_name", "m_list", "m_nested", "m_flag", "m_text", "m_data", "m_empty"}), names);

    // Offsets count from the ObjectBase part of the object, so the pointer is converted to that
    // type before the subtraction.
    const char* base = reinterpret_cast<const char*>(static_cast<KtMeta::ObjectBase*>(&e));
    EXPECT_EQ(reinterpret_cast<const char*>(&e.m_flag) - base, info->m_fields[3].m_offset);
    EXPECT_EQ(FieldType::tVector, info->m_fields[1].m_type.m_type);
    EXPECT_EQ(FieldType::tString, info->m_fields[1].m_type.m_itemType->m_type);
    EXPECT_EQ(FieldType::tComplexType, info->m_fields[2].m_type.m_type);
    EXPECT_EQ(FieldType::tByteArray, info->m_fields[5].m_type.m_type);
}

TEST(KtMetaInfoDeathTest, MisuseIsFatal)
{
    // Each case breaks one precondition of a constructor: a type that needs more than its bare
    // code, a code outside the simple types, a vector without its extractor, and an object type
    // without description or extractor.
    EXPECT_EXIT(FieldType{FieldType::tEnum}, testing::ExitedWithCode(3), ::TestSupport::FatalText("t != tEnum"));
    EXPECT_EXIT(FieldType(FieldType::Type(14)), testing::ExitedWithCode(3), ::TestSupport::FatalText("TypeIsSimple\\(t\\)"));
    EXPECT_EXIT(FieldType(FieldType::tVector, FieldType(FieldType::tInt), FieldType::ArrayExtract()),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("fn"));
    EXPECT_EXIT(FieldType(FieldType::tComplexType, FieldType::ObjExtract(), KtMeta::InfoPtr()),
                testing::ExitedWithCode(3), ::TestSupport::FatalText("m_complexType && m_objExtract"));

    std::vector<std::string> v(2);
    KtMeta::ArrayT<std::string> arr(&v);
    // Two items allow indexes 0 and 1, so 2 is the first one refused.
    EXPECT_EXIT(arr.At(2), testing::ExitedWithCode(3), ::TestSupport::FatalText("index < m_vec.size\\(\\)"));
    // Index 0 is valid here; the call is refused because strings are not reflected objects.
    EXPECT_EXIT(arr.AtObj(0), testing::ExitedWithCode(3), ::TestSupport::FatalText("c_isObj"));
}

// ------------------------------------------------------------ walk order

namespace {

// L1, L2 and L3 form a three-level inheritance chain. They use member initializers instead of
// calling Clear, so no walk has touched the object before the test starts its own.
struct L1 : KtMeta::Object
{
    int32_t m_a = 0;
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_a);
        return info;
    }
};
struct L2 : L1
{
    int32_t m_b = 0;
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        info->SetBase<L1>(this);
        KT_META_FIELD(info, m_b);
        return info;
    }
};
struct L3 : L2
{
    // The items are of the class that is also the root base, so m_a appears in the log both as an
    // inherited field and inside items.
    std::vector<L1> m_items;
    int32_t m_c = 0;
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        info->SetBase<L2>(this);
        KT_META_FIELD(info, m_items);
        KT_META_FIELD(info, m_c);
        return info;
    }
};

// Records every hook and value as text.
struct Recorder
{
    std::vector<std::string> m_log;

    static const KtMeta::TypedCall<KtMeta::MetaDispatcher::CallForField<Recorder>>& FieldTable()
    {
        return KtMeta::StdTables<Recorder>::Fields();
    }
    static const KtMeta::TypedCall<KtMeta::MetaDispatcher::CallForArrItem<Recorder>>& ItemTable()
    {
        return KtMeta::StdTables<Recorder>::Items();
    }
    void RootBegin(KtMeta::ObjectBase*, const KtMeta::InfoPtr& i) { m_log.push_back("root " + i->m_typeName); }
    void ComplexBegin() { m_log.push_back("{"); }
    void End(const std::wstring&) { m_log.push_back("}"); }
    // Returning true asks the walk to go into the nested object; the text renderer returns false
    // when custom text replaces the fields.
    bool FieldComplex(const KtMeta::DispatchedField& f, KtMeta::ObjectBase*) { m_log.push_back(f.m_field.m_name); return true; }
    void VectorBegin(const KtMeta::DispatchedVector& v)
    {
        v.m_vector->Resize(2); // like the reader: items are walked after this hook
        m_log.push_back(v.m_field.m_name + "[");
    }
    // An item's end is logged under its index and not as a closing brace, so the expected logs
    // hold "{ m_a item0" for a whole item.
    void VectorItemComplexEnd(const KtMeta::DispatchedVector&, uint32_t i) { m_log.push_back("item" + std::to_string(i)); }
    void VectorEnd(const KtMeta::DispatchedVector&) { m_log.push_back("]"); }
    template<class T> void Field(const KtMeta::DispatchedField& f, T&) { m_log.push_back(f.m_field.m_name); }
    template<class T> void Item(const KtMeta::DispatchedVector&, uint32_t, T&) { m_log.push_back("simple"); }
};

// A processor whose tables leave out the bool code.
struct NoBool : Recorder
{
    // Hides the Recorder function of the same name, so a walk with NoBool uses this table, into
    // which no callback is put. The hooks are still inherited.
    static const KtMeta::TypedCall<KtMeta::MetaDispatcher::CallForField<NoBool>>& FieldTable()
    {
        static KtMeta::TypedCall<KtMeta::MetaDispatcher::CallForField<NoBool>> t;
        return t;
    }
    static const KtMeta::TypedCall<KtMeta::MetaDispatcher::CallForArrItem<NoBool>>& ItemTable()
    {
        static KtMeta::TypedCall<KtMeta::MetaDispatcher::CallForArrItem<NoBool>> t;
        return t;
    }
};

std::string Join(const std::vector<std::string>& v)
{
    std::string r;
    // The separator goes in only once something has been written, so the result has no leading
    // space.
    for (const auto& s : v) r += (r.empty() ? "" : " ") + s;
    return r;
}

} // namespace

TEST(KtMetaDispatch, BasePartsFirstThenFieldsAndItems)
{
    L3 obj;
    Recorder r;
    KtMeta::DispatchMeta(&obj, r, true);
    // The class lives in an unnamed namespace, whose spelling depends on the compiler, so the
    // expected name is computed rather than written out.
    const std::string root = "root " + ESS::CleanTypeName(typeid(L3).name());
    // The three opening braces are L3, L2 and L1. m_a closes L1, m_b closes L2, and only then do
    // the fields of L3 follow. The vector starts empty, so the two items prove that its size is
    // read after VectorBegin.
    EXPECT_EQ(root + " { { m_a } m_b } m_items[ { m_a item0 { m_a item1 ] m_c }", Join(r.m_log));
    EXPECT_EQ(2u, obj.m_items.size());

    Recorder noBase;
    KtMeta::DispatchMeta(&obj, noBase, false);
    // With false the L2 and L1 parts drop out, while the items and the fields of L3 itself remain.
    EXPECT_EQ(root + " m_items[ { m_a item0 { m_a item1 ] m_c }", Join(noBase.m_log));
}

TEST(KtMetaDispatchDeathTest, MissingCallbackIsFatal)
{
    // Its one field is a bool, so the walk must look up exactly the callback that is left out.
    One<bool> obj;
    NoBool p;
    EXPECT_EXIT(KtMeta::DispatchMeta(&obj, p, true), testing::ExitedWithCode(3), ::TestSupport::FatalText("Can't dispatch type 0"));
}

// ------------------------------------------------------------ clearing

TEST(KtMetaClear, ResetsEveryFieldAndNestedObjects)
{
    AllTypes a;
    a.m_bool = true; a.m_u8 = 1; a.m_i16 = -2; a.m_i32 = 3; a.m_i64 = -4; a.m_u16 = 5; a.m_u32 = 6; a.m_u64 = 7;
    a.m_f = 1.5f; a.m_d = 2.5; a.m_s = "x"; a.m_ws = L"y"; a.m_ba = Bytes({1, 2}); a.m_color = Color(300);
    a.m_ints = {1, 2}; a.m_devs.resize(3); a.m_list.m_input = true; a.m_list.m_default = 9;
    a.m_list.m_devices.resize(1);
    // Takes a second hold on the bytes before the clear, so that emptying in place would show up
    // in this copy.
    Utils::ByteArray shared = a.m_ba;

    a.Clear();
    EXPECT_FALSE(a.m_bool);
    // Before the clear the same sum is 16, and no single field was 0, so one skipped field would
    // make the result nonzero.
    EXPECT_EQ(0, a.m_u8 + a.m_i16 + a.m_i32 + a.m_i64 + a.m_u16 + a.m_u32 + a.m_u64);
    EXPECT_EQ(0.0f, a.m_f);
    EXPECT_EQ(0.0, a.m_d);
    EXPECT_TRUE(a.m_s.empty() && a.m_ws.empty());
    // An array that held bytes ends up empty but not null; the null one below stays null. Callers
    // can tell the two apart.
    EXPECT_FALSE(a.m_ba.IsNull());
    EXPECT_EQ(0u, a.m_ba.Size());
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), ToVec(shared)); // the other holder keeps its bytes
    EXPECT_EQ(0, a.m_color.CastToInt());
    EXPECT_TRUE(a.m_ints.empty() && a.m_devs.empty() && a.m_list.m_devices.empty());
    EXPECT_FALSE(a.m_list.m_input);
    EXPECT_EQ(0, a.m_list.m_default);

    One<Utils::ByteArray> n;
    n.Clear();
    EXPECT_TRUE(n.m_v.IsNull());
}

TEST(KtMetaClear, EnumWithoutZeroStopsTheWalk)
{
    // Leaves Clear out of the constructor, since it would throw there and no object would exist to
    // inspect.
    struct Two : KtMeta::Object
    {
        int32_t m_a = 5;
        NoZero m_e;
        int32_t m_b = 6;
        boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
        {
            auto info = boost::make_shared<KtMeta::Info>(this);
            KT_META_FIELD(info, m_a);
            KT_META_FIELD(info, m_e);
            KT_META_FIELD(info, m_b);
            return info;
        }
    } t;
    EXPECT_THROW(t.Clear(), KtMeta::SmartEnum::ConvertionException);
    // Fields are reset in order and nothing is rolled back: m_a went from 5 to 0 before m_e threw,
    // and m_b was not reached and keeps 6.
    EXPECT_EQ(0, t.m_a);
    EXPECT_EQ(6, t.m_b);
}

// ------------------------------------------------------------ text rendering

TEST(KtMetaToString, DeviceListExamples)
{
    AudioDeviceList l;
    l.m_devices = {AudioDevice(L"Default", L"Microphone"), AudioDevice(L"Speakers", L"Headset")};
    l.m_input = true;
    l.m_default = 1;
    // Each level adds three spaces, and only the first of the two items carries a comma after its
    // brace.
    EXPECT_EQ(L"type = KtMetaTest::AudioDeviceList: {\n"
              L"   m_devices[2]: [\n"
              L"      {\n"
              L"         m_pjName: \"Default\"\n"
              L"         m_uiName: \"Microphone\"\n"
              L"      },\n"
              L"      {\n"
              L"         m_pjName: \"Speakers\"\n"
              L"         m_uiName: \"Headset\"\n"
              L"      }\n"
              L"   ]\n"
              L"   m_input: true\n"
              L"   m_default: 1\n"
              L"}\n",
              l.ToString());

    DeviceUpdate u;
    u.m_reason = "say \"hi\"\n";
    u.m_speakers.m_default = -1;
    // Quotes and line breaks inside a string are written unescaped, so the first field spans two
    // lines. The gap before the nested brace is the space after the colon plus one indent.
    EXPECT_EQ(L"type = KtMetaTest::DeviceUpdate: {\n"
              L"   m_reason: \"say \"hi\"\n\"\n"
              L"   m_speakers:    {\n"
              L"      m_devices[0]: [\n"
              L"      ]\n"
              L"      m_input: false\n"
              L"      m_default: -1\n"
              L"   }\n"
              L"}\n",
              u.ToString());

    EXPECT_EQ(L"type = KtMetaTest::Empty: {\n}\n", Empty().ToString());
}

TEST(KtMetaToString, ValueTexts)
{
    // Cuts out the value between "m_v: " (five characters) and the end of its line. A vector
    // prints its count right after the name and does not match, so the last case compares whole
    // lines.
    auto line = [](auto& obj) {
        std::wstring t = obj.ToString();
        size_t a = t.find(L"m_v: ") + 5;
        return t.substr(a, t.find(L'\n', a) - a);
    };
    // Holds the bytes 0 to 24, which allows sizes of 20, 21 and 25 around the display limit of 20.
    std::vector<uint8_t> counting(25);
    for (unsigned i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);

    One<Utils::ByteArray> ba;
    ba.m_v = Bytes({0x0a, 0x1b, 0xff});
    EXPECT_EQ(L"[3] \"0a 1b ff \"", line(ba));
    ba.m_v = Bytes(counting);
    EXPECT_EQ(L"[25] \"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 ...\"", line(ba));
    ba.m_v = Bytes(std::vector<uint8_t>(counting.begin(), counting.begin() + 20));
    EXPECT_EQ(L"[20] \"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 \"", line(ba));
    ba.m_v = Bytes(std::vector<uint8_t>(counting.begin(), counting.begin() + 21));
    EXPECT_EQ(L"[21] \"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 ...\"", line(ba));
    ba.m_v = Utils::ByteArray();
    EXPECT_EQ(L"[0] \"\"", line(ba));

    One<uint8_t> u8; u8.m_v = 65;
    EXPECT_EQ(L"65", line(u8));
    One<float> f; f.m_v = 0.5f;
    EXPECT_EQ(L"0.5", line(f));
    One<double> d; d.m_v = 1234567.0;
    EXPECT_EQ(L"1.23457e+06", line(d));
    One<int64_t> i64; i64.m_v = INT64_MIN;
    EXPECT_EQ(L"-9223372036854775808", line(i64));
    One<Color> c; c.m_v = Color(300);
    EXPECT_EQ(L"Blue", line(c));
    One<std::vector<int32_t>> v; v.m_v = {1, -2};
    std::wstring text = v.ToString();
    // The first line is skipped because it contains the type name of a template instance, whose
    // spelling can differ between compilers.
    EXPECT_EQ(L"   m_v[2]: [\n      1,\n      -2\n   ]\n}\n", text.substr(text.find(L'\n') + 1));
}

TEST(KtMetaToString, LoneSurrogatesRenderWithoutThrowing)
{
    One<std::wstring> w;
    // A high surrogate followed by an ordinary letter has no partner. The text must survive both
    // rendering and the later conversion to UTF-8, as it would on its way to a log.
    w.m_v = std::wstring(1, wchar_t(0xd800)) + L"x";
    std::wstring text;
    EXPECT_NO_THROW(text = w.ToString());
    EXPECT_NO_THROW(Utils::UnicodeToUtf8(text));
    One<std::string> s;
    // The bytes ff and fe cannot occur in valid UTF-8, so this takes the replacement path of
    // Widen.
    s.m_v = "\xff\xfe ok";
    EXPECT_NO_THROW(Utils::UnicodeToUtf8(s.ToString()));
}
