#pragma once
// The named members of the engine's mix: RTP streams built from a pair of SDP texts
// and special streams (local ports such as players and detectors). Engine thread only:
// streams are made and destroyed there; their media run on the media core's threads.
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "KtLogV2/KtLogNodeV2.h"
#include "PjMediaCore/pjmedia_stream.h"
#include "PjMediaCore/pjmedia_transport.h"
#include "PjShared/EndptPool.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/SafeRef.h"
#include "VdiHalvox/PjSndPort.h"

namespace VdiHalvox {

class PjMediaEndpt;
class PjMediaStream;

// What the media object hands to a stream factory. The bridge outlives every stream.
struct StreamBasicParams
{
    KtLogV2::Log log;
    PjMediaEndpt* endpoint = nullptr;
    Utils::SafeRef<IAudioBridge> bridge;
    std::string name;
    // The media port an RTP stream tries first (0: the one a stream to the same remote
    // just left, else the rotation's choice): a stream started again on new devices
    // keeps the port its peer sends to.
    int port = 0;
};

class IStream : boost::noncopyable
{
public:
    virtual ~IStream() = default;
    virtual const std::string& Name() const = 0;
    // The media stream of an RTP stream; special streams throw ESS::Exception
    // "GetStream is not implemented for special streams".
    virtual PjMediaStream& GetStream() = 0;
};

// Stream information from a local and a remote SDP (media line 0 of each). Throws
// ESS::Exception for a text that does not parse and when the media core refuses the
// pair ("stream info creation fail, local:\n...\nremote:\n...", keys masked).
class PjStreamInfo : boost::noncopyable
{
public:
    PjStreamInfo(pjmedia_endpt* endpt, std::string localSdp, const std::string& remoteSdp);
    const pjmedia_stream_info& Info() const { return m_info; }

private:
    PjShared::EndptPool m_pool;
    pjmedia_stream_info m_info{};
};

// UDP transport on an even port of 8100..8298 that binds (RTCP on the next), tried
// in rotation: ports never used first, in order, then the least recently taken or
// freed, so a port just freed is taken again only when no other binds. Tried before
// them: a given first choice, else the port of a transport to the same remote address
// and port freed within the last 5 s (the same call renegotiated: its party may go on
// sending there). Throws ESS::Exception "Unable to create udp media transport!" when
// none binds.
class MediaUdpTransp : boost::noncopyable
{
public:
    static constexpr int c_firstPort = 8100;
    static constexpr int c_portLimit = 8300;  // exclusive

    // remote: where the stream sends (null: none known).
    explicit MediaUdpTransp(PjMediaEndpt& endpt, int firstChoice = 0, const pj_sockaddr* remote = nullptr);
    ~MediaUdpTransp();

    int Port() const { return m_port; }

    pjmedia_transport* Get() const { return m_pTransp; }
    // The address family it sends and receives in (IPv4).
    int Family() const { return m_info.sock_info.rtp_addr_name.addr.sa_family; }
    // "RTP <addr:port>, RTCP <addr:port>"
    const std::string& Text() const { return m_text; }

private:
    pjmedia_transport* m_pTransp = nullptr;
    int m_port = 0;
    pj_sockaddr m_remote{};
    pjmedia_transport_info m_info{};
    std::string m_text;
};

// A media stream over a transport, from accepted stream information. A remote address
// the transport cannot reach (another family) throws ESS::Exception; other refusals of
// the media core here break an invariant and are fatal.
class PjMediaStream : boost::noncopyable
{
public:
    PjMediaStream(PjMediaEndpt& endpt, MediaUdpTransp& transp, const PjStreamInfo& info);
    ~PjMediaStream();

    void Start();
    pjmedia_port* GetPort();
    pjmedia_stream* Get() const { return m_pStream; }

private:
    pjmedia_stream* m_pStream = nullptr;
    pjmedia_endpt* m_pEndpt;
    PjShared::EndptPool m_pool;
};

// An RTP stream: transport, started media stream, joined to the bridge with rule 15.
// Its destruction writes its statistics line once more (Info on the media log).
class Stream : public IStream
{
public:
    Stream(const StreamBasicParams& params, const PjStreamInfo& info);
    ~Stream() override;

    const std::string& Name() const override { return m_params.name; }
    PjMediaStream& GetStream() override { return m_stream; }
    int Slot() const { return m_slot; }
    int Port() const { return m_transp.Port(); }

    // "Stream '<name>' statistics: " and key=value counters: what was received, lost,
    // the jitter and round trip, what playback concealed, what was sent, and what was
    // dropped (strangers, probation, ...). The counters are read from the media core
    // without waiting on its device thread; the text is built here, on the engine
    // thread, so the events of the real-time threads are written by nobody but it.
    std::string StatsText() const;

private:
    StreamBasicParams m_params;
    MediaUdpTransp m_transp;
    PjMediaStream m_stream;
    unsigned m_rtpClock = 0;
    int m_slot = 0;
};

// A local port joined to the bridge with the rule its creator chose. owner holds the
// object behind port (a player, a detector) and dies with the stream, after the port
// has left the bridge.
class SpecStream : public IStream
{
public:
    SpecStream(const StreamBasicParams& params, std::unique_ptr<Utils::IVirtualDestroy> owner, pjmedia_port& port,
               unsigned rule);
    ~SpecStream() override;

    const std::string& Name() const override { return m_params.name; }
    PjMediaStream& GetStream() override;

private:
    StreamBasicParams m_params;
    std::unique_ptr<Utils::IVirtualDestroy> m_owner;
    int m_slot = 0;
};

} // namespace VdiHalvox
