#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ESS/Assert.h"
#include "HvProtocol/HvCommand.h"
#include "HvProtocol/HvPacket.h"
#include "HvProtocol/HvStream.h"
#include "KtLogV2/KtLogNodeV2.h"
#include "Utils/Core/ByteArray.h"
#include "Utils/Core/StringUtils.h"

namespace HvProtocol {

using ContextId = int;

class ContextHandler;

// A dispatch target of received packets: the packets whose contextToDispatch equals
// its id. Id 0 is the endpoint's default context. A non-default context registers with
// its handler for its lifetime and must die before it. Endpoint's thread only.
class Context
{
public:
    // Returns true when the handler has taken the packet.
    using HandlerFn = std::function<bool(const Packet&)>;

    // Fatal: an empty description ("!m_desc.empty()") or handler ("m_handlerFn").
    Context(ContextHandler& handler, ContextId id, const std::string& description, const HandlerFn& fn);
    virtual ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ContextId Id() const { return m_id; }
    bool IsDefault() const { return m_id == 0; }
    // "'<description>'[<id>]"
    std::string ToString() const;
    bool Handle(const Packet& p) const { return m_handlerFn(p); }

private:
    ContextHandler& m_handler;
    ContextId m_id;
    std::string m_desc;
    HandlerFn m_handlerFn;
};

// The contexts of one endpoint: the default one (owned) and the registered ones (not
// owned, in registration order).
class ContextHandler
{
public:
    explicit ContextHandler(const Context::HandlerFn& defaultHandler);
    virtual ~ContextHandler() = default;

    void RegisterContext(Context* p);
    void UnregisterContext(Context* p);
    // The most recently registered context of that id, else the default one.
    const Context& Find(ContextId id) const;
    const Context& DefaultContext() const { return *m_default; }

    virtual const KtLogV2::Log& GetLog() const = 0;

private:
    std::vector<Context*> m_handlers;
    std::unique_ptr<Context> m_default;
};

// One end of a control-protocol connection: feeds received bytes to its receiver and
// dispatches every complete packet to a context; encodes outgoing messages and hands
// their bytes to the send function. An answering endpoint sends with TRespList and
// receives with TReqList; an asking one the reverse. One thread, no locks; handlers
// may send from inside a dispatch.
//
// Bad input: a well-framed packet that fails validation or decoding is logged (Error)
// and skipped. A broken stream (bad header checksum or an oversized payload) throws
// BrokenStream out of PutData: the owner must close the link, and the endpoint ignores
// everything fed afterwards. Exceptions of handlers pass out unchanged.
template<int Version, class TReqList, class TRespList>
class HvProto : public ContextHandler
{
public:
    using SendFn = std::function<void(const Utils::ByteArray&)>;

    HvProto(bool answering, const KtLogV2::Log& parentLog, const SendFn& sendFn,
            const Context::HandlerFn& defaultHandler)
        : ContextHandler(defaultHandler), m_answering(answering), m_log(parentLog, "proto"),
          m_sendFn(sendFn), m_sendList(answering ? static_cast<const CommandList&>(m_respList) : m_reqList),
          m_recvList(answering ? static_cast<const CommandList&>(m_reqList) : m_respList),
          m_receiver(Version, m_recvList)
    {
        ESS_ASSERT(m_sendFn);
    }

    template<class T>
    void Send(ContextId toDispatch, ContextId toReply, const T& msg)
    {
        const std::string typeName = CommandList::TypeNameOf<T>();
        const CommandId cmd = m_sendList.TypeToCommand(typeName);
        if (cmd.IsBad()) ESS_HALT(Utils::Utf8ToUnicode("Sending bad packet with type " + typeName));
        const CommandList::Info& info = m_sendList.At(cmd);

        PackHeader h;
        h.isRequest = m_answering ? 0 : 1;
        h.silent = info.m_silent ? 1 : 0;
        h.cmd = cmd;
        h.contextToDispatch = toDispatch;
        h.contextToReply = toReply;
        h.ver = Version;
        Utils::ByteArray bytes = MakePacket(h, msg);

        if (!info.m_silent && m_log.Active(KtLogV2::StdTags::Info)) {
            const bool dump = m_log.Active(PacketTag());
            m_log.Put(KtLogV2::StdTags::Info,
                      Utils::Utf8ToUnicode("Sending " + Packet::ToString(h, bytes, typeName, dump, true,
                                                                         info.m_hideData)),
                      false);
        }
        m_sendFn(bytes);
    }

    void PutData(const Utils::ByteArray& chunk)
    {
        m_receiver.PutData(chunk);
        for (;;) {
            std::shared_ptr<Packet> p;
            try {
                p = m_receiver.ExtractPacket();
            } catch (const BadIncomingPacket& e) {
                m_log.Put(KtLogV2::StdTags::Error, L"Packet skipped: " + e.Message(), true);
                continue;
            }
            if (!p) break;
            Dispatch(*p);
        }
    }

    bool IsAnswering() const { return m_answering; }
    const CommandList& SendList() const { return m_sendList; }
    const CommandList& RecvList() const { return m_recvList; }
    const KtLogV2::Log& GetLog() const override { return m_log; }

private:
    void Dispatch(const Packet& p)
    {
        const Context& ctx = Find(p.Header().contextToDispatch);
        if (!p.Header().silent) p.WriteToLog("Dispatch to " + ctx.ToString() + "; ", m_log);
        bool ok = ctx.Handle(p);
        if (!ok && !ctx.IsDefault()) {
            m_log.Put(KtLogV2::StdTags::Warning, L"Packet was not dispatched, try with default handler", true);
            ok = DefaultContext().Handle(p);
        }
        ESS_ASSERT(ok);
    }

    bool m_answering;
    KtLogV2::Log m_log;
    SendFn m_sendFn;
    TReqList m_reqList;
    TRespList m_respList;
    const CommandList& m_sendList;
    const CommandList& m_recvList;
    PackReceiver m_receiver;
};

} // namespace HvProtocol
