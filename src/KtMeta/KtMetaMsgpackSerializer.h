#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <msgpack.hpp>
#include "KtMeta/KtMetaSerializationProcessor.h"
#include "Utils/Core/ByteArray.h"

namespace KtMeta {

// The reader's refusal of an item of the wrong kind or range: msgpack-cxx's type
// error with the text "bad cast".
class BadCast : public msgpack::type_error
{
public:
    const char* what() const noexcept override { return "bad cast"; }
};

// Low-level msgpack writer of the old raw family (no str8, bin or ext). Items are
// encoded by msgpack-cxx's packer into a growing local buffer and appended to the
// target in one piece by Flush, so writing stays linear in the output size.
class MsgPackSerializer
{
public:
    explicit MsgPackSerializer(Utils::ByteArray& target) : m_target(target), m_packer(m_buffer) {}

    // Shortest unsigned form: fixint, cc, cd, ce, cf.
    void PackUInt(uint64_t v) { m_packer.pack_uint64(v); }
    // Signed form: values from 128 on take the unsigned forms; below -32 d0..d3.
    void PackInt(int64_t v) { m_packer.pack_int64(v); }
    // Always ca / cb: msgpack-cxx's pack_float and pack_double write integral values
    // as integers, which a float field refuses.
    void PackFloat(float v);
    void PackDouble(double v);
    // Raw header (a0|n, da, db) and the bytes.
    void PackRaw(const void* p, size_t size);

    // Appends everything encoded so far to the target.
    void Flush();

private:
    // Small items are copied here; large bodies (strings, byte arrays) are kept as
    // references into the object, which does not change while it is written, and
    // copied once into the target by Flush.
    struct Buffer
    {
        struct Piece
        {
            const char* m_external; // null: m_bytes[m_begin, m_begin + m_len)
            size_t m_begin;
            size_t m_len;
        };
        static constexpr size_t CExternalMin = 512;

        void write(const char* p, size_t n);
        std::string m_bytes;
        std::vector<Piece> m_pieces;
        size_t m_total = 0;
    };
    Utils::ByteArray& m_target;
    Buffer m_buffer;
    msgpack::packer<Buffer> m_packer;
};

// Strict msgpack reader over one payload. Accepts every integer form whatever the
// value, floats (ca, cb), raw strings (a0..bf, da, db), and skips over nil, booleans,
// arrays and maps only to refuse them as values; any other marker is malformed.
// Nothing is allocated before the bytes that justify it are known to be present.
class MsgPackDeserializer
{
public:
    struct Item
    {
        enum Kind : uint8_t { Nil, Bool, PosInt, NegInt, Float, Raw, Array, Map };
        Kind m_kind = Nil;
        uint64_t m_uint = 0;   // PosInt
        int64_t m_int = 0;     // NegInt
        double m_double = 0;   // Float
        bool m_bool = false;
        const uint8_t* m_raw = nullptr;
        uint32_t m_rawSize = 0;
    };

    explicit MsgPackDeserializer(const Utils::ByteArray& input);

    // The next complete item; false when the input ends before one is complete.
    // Malformed bytes throw msgpack::parse_error ("parse error").
    bool Next(Item& item);

    // Each takes the next item and converts it; out-of-range or wrong-kind items
    // throw msgpack::type_error ("bad cast"); no item: ESS::Exception
    // "Not enough byte to deserialize <type>".
    MsgPackDeserializer& operator>>(uint8_t& v);
    MsgPackDeserializer& operator>>(int16_t& v);
    MsgPackDeserializer& operator>>(uint16_t& v);
    MsgPackDeserializer& operator>>(int32_t& v);
    MsgPackDeserializer& operator>>(uint32_t& v);
    MsgPackDeserializer& operator>>(int64_t& v);
    MsgPackDeserializer& operator>>(uint64_t& v);
    MsgPackDeserializer& operator>>(float& v);
    MsgPackDeserializer& operator>>(double& v);
    MsgPackDeserializer& operator>>(std::string& v);

    // Reads a raw item of exactly size bytes into out (a new buffer of that size).
    void Get(Utils::ByteArray& out, uint32_t size);

    // Bytes of the payload not consumed yet.
    uint32_t BytesLeft() const { return m_size - m_pos; }

private:
    template<class T> void TakeInt(T& v, const char* typeName);
    void TakeItem(Item& item, const char* typeName);

    const uint8_t* m_data;
    uint32_t m_size;
    uint32_t m_pos = 0;
};

// Positional msgpack form of reflected objects.
struct KtMetaMsgpackSerializer
{
    // Appends obj's stream to target, after whatever target already holds.
    template<class T>
    static void Serialize(const T& obj, Utils::ByteArray& target)
    {
        MsgPackSerializer low(target);
        KtSerializer<MsgPackSerializer> ser(low);
        KtMetaSerializationProcessor<KtSerializer<MsgPackSerializer>> proc(ser);
        DispatchMeta(const_cast<T*>(&obj), proc, true);
        low.Flush();
    }

    // Fills obj from payload, which must hold exactly one stream of obj's type.
    // Throws on any mismatch; fields read before the failure keep their new values.
    template<class T>
    static void Deserialize(T& obj, const Utils::ByteArray& payload)
    {
        MsgPackDeserializer low(payload);
        KtDeserializer<MsgPackDeserializer> des(low);
        KtMetaSerializationProcessor<KtDeserializer<MsgPackDeserializer>> proc(des);
        DispatchMeta(&obj, proc, true);
        CheckNothingLeft(low);
    }

    static void CheckNothingLeft(const MsgPackDeserializer& d);
};

} // namespace KtMeta
