/*
 * Echoes each received buffer to its sender and checks that the buffers together carry an unbroken
 * run of 32-bit numbers. A transport made by the caller's function reports connection events and
 * data to this object. The event sets the maximum packet length, which sending back depends on,
 * and restarts the sequence. Received data is verified first, then handed as a message to the
 * object's thread, which returns it in pieces that fit.
 */
#include "VdiTestEcho/VdiTestEchoServer.h"

#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "KtLogV2/KtLogRootV2.h"
#include "Utils/Core/StringUtils.h"
#include "iCore/MsgThread.h"

namespace Tests::Vdi::Client {

using namespace KtLogV2::StdTags;

VdiTestEchoServer::VdiTestEchoServer(const VdiCommon::LlCreateFn& llCreateCallback)
    : iCore::MsgObject(OwnedByThread), m_log(KtLogV2::RootLog(), "EchoServer")
{
    ESS_ASSERT(llCreateCallback);
    m_transport = llCreateCallback(VdiCommon::LlEnvToCreate{&getMsgThread(), &m_log, this});
    // Without a transport there is nothing to serve, so the message thread is told to stop and the
    // object stays idle.
    if (m_transport) {
        m_transport->Start();
        Say("EchoServer starting.");
    } else {
        m_log.Add(Info, "Something went wrong, cannot create Citrix env");
        getMsgThread().Stop();
    }
}

VdiTestEchoServer::~VdiTestEchoServer() = default;

void VdiTestEchoServer::Say(const std::string& text)
{
    m_log.Add(Info, "{}", text);
    std::wcout << Utils::Utf8ToUnicode(text) << std::endl;
}

// Runs for a disconnect as well: either way the next buffer is expected to start again at 0.
void VdiTestEchoServer::OnEvent(bool connected, uint32_t maxPacketSize)
{
    Say(fmt::format("OnConnected: {}", connected));
    m_log.Add(Info, "Client side max buffer lenght: {}", maxPacketSize);
    m_next = 0;
    m_maxLen = maxPacketSize;
}

void VdiTestEchoServer::OnDataRecv(const Utils::ByteArray& data)
{
    m_log.Add(Info, "OnDataReceived, packet size: {}", data.Size());
    Verify(data);
    // The functor captures data by value because it may run after the caller's reference has gone.
    PutMsgToThread(iCore::MakeFunctorMsg(this, [this, data] { SendBack(data); }), false);
}

// m_next carries over between buffers, so a run may span many of them. Bytes after the last full
// group of four are ignored: 10 bytes give two numbers. On a mismatch m_next stays at the number
// that was expected, and the progress line is still printed.
void VdiTestEchoServer::Verify(const Utils::ByteArray& data)
{
    const unsigned n = data.Size() / 4;
    for (unsigned i = 0; i < n; ++i) {
        uint32_t v;
        // memcpy because the buffer need not be aligned for a uint32_t.
        std::memcpy(&v, data.Data() + 4 * i, 4);  // little-endian hosts only
        const uint32_t expected = m_next;
        if (v != expected) {
            Say(fmt::format("Test failed. Invalid number sequence, expected {}, actual {}.", expected, v));
            break;
        }
        m_next = expected + 1;
        if (m_next == CCycle) {
            Say(fmt::format("Packet received, percent: {}", 100.0));
            Say("===========================");
            m_next = 0;
            return;
        }
    }
    // Progress is the share of the cycle verified so far, with one decimal: a quarter of CCycle
    // prints 25.0.
    Say(fmt::format("Packet received, percent: {:.{}f}", double(m_next) * 100 / CCycle, 1));
}

void VdiTestEchoServer::SendBack(const Utils::ByteArray& data)
{
    auto done = [this](const VdiCommon::SendDataRes& r) { m_log.Add(Info, "SendDataRes: {}", r.ToString()); };
    if (m_maxLen == 0) {
        // Before the connected event the maximum length is unknown: cutting by 0 would
        // never end. The buffer is not echoed.
        m_log.Add(Warning, "Echo of {} bytes dropped: no maximum length before the connected event", data.Size());
        return;
    }
    if (data.Size() <= m_maxLen) {
        m_transport->Send(data, done);
        return;
    }
    // The last piece takes what is left: 10 bytes with a maximum of 4 go out as 4, 4 and 2, each
    // logging its own result.
    for (unsigned off = 0; off < data.Size(); off += m_maxLen)
        m_transport->Send(Utils::ByteArray(data.Data() + off, std::min(m_maxLen, data.Size() - off)), done);
}

} // namespace Tests::Vdi::Client
