/*
 * Compares two ways of turning the same values into msgpack bytes and back, on a small mixed
 * message, a pair of SDP texts and a 1 MiB byte block. The Make functions build the messages,
 * Encode and Decode run them through the KtMeta serializer, and MsgpackPack and MsgpackUnpack run
 * them through PackRef and UnpackRef, whose overload follows from the message type. Both decoding
 * loops read bytes that their own side encoded once before the loop. Throughput is counted in
 * encoded bytes, so each side is measured by its own output size.
 */
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "KtMeta/KtMetaMsgpackSerializer.h"

// Encode and decode throughput of the positional msgpack form beside msgpack-cxx's own
// packer and unpacker on the same values (items written one by one, no field codes).
namespace {

struct Small : KtMeta::Object
{
    std::string m_name;
    int32_t m_level;
    bool m_enable;
    float m_gain;
    // The numeric members have no initialisers, so their starting values depend on Clear(). A
    // virtual call made from here reaches Small's BuildMetaInfo, which it could not do from the
    // base constructor.
    Small() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_name);
        KT_META_FIELD(info, m_level);
        KT_META_FIELD(info, m_enable);
        KT_META_FIELD(info, m_gain);
        return info;
    }
};

struct Sdp : KtMeta::Object
{
    std::string m_stream;
    std::string m_localSdp;
    std::string m_remoteSdp;
    Sdp() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_stream);
        KT_META_FIELD(info, m_localSdp);
        KT_META_FIELD(info, m_remoteSdp);
        return info;
    }
};

struct Blob : KtMeta::Object
{
    Utils::ByteArray m_data;
    Blob() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_data);
        return info;
    }
};

// Pads with whole candidate lines until the text has at least 1200 bytes. With port 8100 such a
// line is 60 bytes long, so the result ends between 1200 and 1259 bytes.
std::string SdpText(int port)
{
    std::string s = "v=0\r\no=- 3912345678 3912345678 IN IP4 192.168.10.20\r\ns=-\r\nc=IN IP4 192.168.10.20\r\nt=0 0\r\n"
                    "m=audio " + std::to_string(port) + " RTP/SAVP 111 9 8 0 101\r\n";
    s += "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:9 G722/8000\r\n"
         "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\na=ptime:20\r\na=sendrecv\r\n";
    while (s.size() < 1200) s += "a=candidate:1 1 udp 2130706431 192.168.10.20 " + std::to_string(port) + " typ host\r\n";
    return s;
}

Small MakeSmall()
{
    Small m;
    m.m_name = "Speakers (USB Audio)";
    m.m_level = 73;
    m.m_enable = true;
    m.m_gain = 0.75f;
    return m;
}

Sdp MakeSdp()
{
    Sdp m;
    m.m_stream = "call-1/audio";
    m.m_localSdp = SdpText(8100);
    m.m_remoteSdp = SdpText(40000);
    return m;
}

Blob MakeBlob()
{
    Blob m;
    m.m_data = Utils::ByteArray(1u << 20, 0x5a);
    return m;
}

template<class T>
void Encode(benchmark::State& state, const T& msg)
{
    size_t bytes = 0;
    for (auto _ : state) {
        Utils::ByteArray out;
        KtMeta::KtMetaMsgpackSerializer::Serialize(msg, out);
        bytes += out.Size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

template<class T>
void Decode(benchmark::State& state, const T& msg)
{
    Utils::ByteArray in;
    KtMeta::KtMetaMsgpackSerializer::Serialize(msg, in);
    for (auto _ : state) {
        T obj;
        KtMeta::KtMetaMsgpackSerializer::Deserialize(obj, in);
        benchmark::DoNotOptimize(obj);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * in.Size());
}

// msgpack-cxx reference: the same values packed item by item into an sbuffer, and
// unpacked with msgpack::unpack and converted back.
void PackRaw(msgpack::packer<msgpack::sbuffer>& pk, const std::string& s)
{
    // The old raw header takes one byte for lengths up to 31, three up to 65535 and five above;
    // msgpack reads the item back as a string.
    pk.pack_v4raw(uint32_t(s.size()));
    pk.pack_v4raw_body(s.data(), uint32_t(s.size()));
}

// Packs the MakeSmall values into 28 bytes: 21 for the name of 20 characters, one each for 73 and
// the flag, and five for the float.
void PackRef(msgpack::sbuffer& buf, const Small& m)
{
    msgpack::packer<msgpack::sbuffer> pk(buf);
    PackRaw(pk, m.m_name);
    pk.pack_int32(m.m_level);
    pk.pack_uint8(m.m_enable ? 1 : 0);
    pk.pack_float(m.m_gain);
}
void PackRef(msgpack::sbuffer& buf, const Sdp& m)
{
    msgpack::packer<msgpack::sbuffer> pk(buf);
    PackRaw(pk, m.m_stream);
    PackRaw(pk, m.m_localSdp);
    PackRaw(pk, m.m_remoteSdp);
}
void PackRef(msgpack::sbuffer& buf, const Blob& m)
{
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // The length goes out twice, as an integer item and in the raw header; UnpackRef for Blob
    // reads the two items in this order.
    pk.pack_uint32(m.m_data.Size());
    pk.pack_v4raw(m.m_data.Size());
    pk.pack_v4raw_body(reinterpret_cast<const char*>(m.m_data.Data()), m.m_data.Size());
}

// Copies the bytes out, since the object points into memory that its handle releases at the end of
// the calling statement. The object must be a string item.
std::string RawOf(const msgpack::object& o) { return std::string(o.via.str.ptr, o.via.str.size); }

void UnpackRef(const char* p, size_t n, Small& m)
{
    // unpack moves off past the item it has read, so the reads must keep the order of PackRef:
    // with the MakeSmall values off goes 0, 21, 22, 23, 28.
    size_t off = 0;
    m.m_name = RawOf(msgpack::unpack(p, n, off).get());
    m.m_level = msgpack::unpack(p, n, off).get().as<int32_t>();
    m.m_enable = msgpack::unpack(p, n, off).get().as<uint8_t>() != 0;
    m.m_gain = msgpack::unpack(p, n, off).get().as<float>();
}
void UnpackRef(const char* p, size_t n, Sdp& m)
{
    size_t off = 0;
    m.m_stream = RawOf(msgpack::unpack(p, n, off).get());
    m.m_localSdp = RawOf(msgpack::unpack(p, n, off).get());
    m.m_remoteSdp = RawOf(msgpack::unpack(p, n, off).get());
}
void UnpackRef(const char* p, size_t n, Blob& m)
{
    size_t off = 0;
    uint32_t size = msgpack::unpack(p, n, off).get().as<uint32_t>();
    msgpack::object_handle h = msgpack::unpack(p, n, off);
    m.m_data = Utils::ByteArray(h.get().via.bin.ptr, size);
}

template<class T>
void MsgpackPack(benchmark::State& state, const T& msg)
{
    size_t bytes = 0;
    for (auto _ : state) {
        msgpack::sbuffer buf;
        PackRef(buf, msg);
        bytes += buf.size();
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
}

template<class T>
void MsgpackUnpack(benchmark::State& state, const T& msg)
{
    msgpack::sbuffer buf;
    PackRef(buf, msg);
    for (auto _ : state) {
        T obj;
        UnpackRef(buf.data(), buf.size(), obj);
        benchmark::DoNotOptimize(obj);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

} // namespace

// The message expression is evaluated when the benchmark function is entered, ahead of its timed
// loop.
BENCHMARK_CAPTURE(Encode, small, MakeSmall());
BENCHMARK_CAPTURE(MsgpackPack, small, MakeSmall());
BENCHMARK_CAPTURE(Decode, small, MakeSmall());
BENCHMARK_CAPTURE(MsgpackUnpack, small, MakeSmall());
BENCHMARK_CAPTURE(Encode, sdp, MakeSdp());
BENCHMARK_CAPTURE(MsgpackPack, sdp, MakeSdp());
BENCHMARK_CAPTURE(Decode, sdp, MakeSdp());
BENCHMARK_CAPTURE(MsgpackUnpack, sdp, MakeSdp());
BENCHMARK_CAPTURE(Encode, 1MB, MakeBlob());
BENCHMARK_CAPTURE(MsgpackPack, 1MB, MakeBlob());
BENCHMARK_CAPTURE(Decode, 1MB, MakeBlob());
BENCHMARK_CAPTURE(MsgpackUnpack, 1MB, MakeBlob());
