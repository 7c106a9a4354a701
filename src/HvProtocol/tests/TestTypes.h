/*
 * Gives the protocol tests small message types, the command lists that number them, and helpers
 * that build and compare raw bytes. A hand-made packet starts from Header, gets its payload bytes
 * in RawPacket and is joined with others by Concat. Bytes and Vec convert between vectors and
 * ByteArray, so contents can be compared as ordinary vectors.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "HvProtocol/HvCommand.h"
#include "HvProtocol/HvStream.h"
#include "KtMeta/KtMetaInfo.h"
#include "KtMeta/KtMetaObject.h"
#include "Utils/Core/ByteArray.h"

namespace HvProtocolTest {

struct ReqInt : KtMeta::Object
{
    int32_t m_v;
    ReqInt() { Clear(); }
    // Delegates first so that Clear() runs before the value is stored; in the other order Clear()
    // could wipe it.
    explicit ReqInt(int32_t v) : ReqInt() { m_v = v; }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_v);
        return info;
    }
};

struct ReqText : KtMeta::Object
{
    std::string m_text;
    ReqText() { Clear(); }
    explicit ReqText(const std::string& t) : ReqText() { m_text = t; }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_text);
        return info;
    }
};

struct RespLevel : KtMeta::Object
{
    int32_t m_level;
    RespLevel() { Clear(); }
    boost::shared_ptr<KtMeta::Info> BuildMetaInfo() override
    {
        auto info = boost::make_shared<KtMeta::Info>(this);
        KT_META_FIELD(info, m_level);
        return info;
    }
};

// Commands are numbered from 0 in the order of the Add calls, so reordering them changes the
// packets the tests expect: ReqInt is 0, ReqText is 1.
struct ReqList : HvProtocol::CommandList
{
    ReqList() : CommandList(true)
    {
        Add<ReqInt>(false);
        // The second flag keeps the payload out of error texts, which then show {hidden}.
        Add<ReqText>(false, true);
    }
};

struct RespList : HvProtocol::CommandList
{
    RespList() : CommandList(false)
    {
        Add<ReqInt>(false);
        Add<RespLevel>(true);
    }
};

inline Utils::ByteArray Bytes(const std::vector<uint8_t>& v)
{
    // data() of an empty vector may be null, so empty input takes the default array instead.
    return v.empty() ? Utils::ByteArray() : Utils::ByteArray(v.data(), unsigned(v.size()));
}

inline std::vector<uint8_t> Vec(const Utils::ByteArray& b)
{
    if (b.Size() == 0) return {};
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

inline std::string Hex(const Utils::ByteArray& b) { return b.ToString(); }

inline Utils::ByteArray Concat(const std::vector<Utils::ByteArray>& parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts) {
        auto v = Vec(p);
        all.insert(all.end(), v.begin(), v.end());
    }
    return Bytes(all);
}

// silent is not set here; a test that needs it assigns it afterwards.
inline HvProtocol::PackHeader Header(bool req, int cmd, int ver = 1, int toDispatch = 0, int toReply = 0)
{
    HvProtocol::PackHeader h;
    h.isRequest = req ? 1 : 0;
    h.cmd = cmd;
    h.ver = ver;
    h.contextToDispatch = toDispatch;
    h.contextToReply = toReply;
    return h;
}

// A packet with any header and payload bytes (a valid CRC unless told).
inline Utils::ByteArray RawPacket(const HvProtocol::PackHeader& h, const std::vector<uint8_t>& payload,
                                  uint32_t announced = ~0u)
{
    // ~0u means that no size was given, so 0xFFFFFFFF cannot be announced through this helper. Any
    // other value may differ from the real payload length.
    Utils::ByteArray head =
        HvProtocol::SerializeStreamHeader(h, announced == ~0u ? uint32_t(payload.size()) : announced);
    return Concat({head, Bytes(payload)});
}

} // namespace HvProtocolTest
