#pragma once
#include <string>

#include "KtNet/Asio.h"

namespace KtNet {

// An endpoint as callers name it: a host text (an IPv4 or IPv6 literal, or a DNS name),
// an optional service name and a port (-1: none). Every constructor but the default one
// checks the result for consistency (fatal "IsConsistent()"). A plain value; any thread.
class HostAddr
{
public:
    enum SpecHost
    {
        LoopbackV4 = 0,
        LoopbackV6 = 1,
        BroadcastV4 = 2,
        AnyV4 = 3,
        AnyV6 = 4,
    };

    // The host and service parts.
    struct Addr
    {
        // The address's standard text.
        explicit Addr(const boost::asio::ip::address& addr);
        // "host" or "service://host"; empty pieces around "://" are dropped. No piece or
        // more than two throws ESS::Exception "<text> is an incorrect address". The host
        // is not validated: "host:port" stays a host name.
        explicit Addr(const std::string& text);
        Addr() = default;

        std::string m_host;
        std::string m_service;
    };

    HostAddr() = default;
    HostAddr(const boost::asio::ip::address& addr, int port);
    HostAddr(const std::string& text, int port);
    HostAddr(const char* text, int port) : HostAddr(std::string(text), port) {}
    HostAddr(SpecHost host, int port);

    // Fatal "Wrong enum" outside the table.
    static std::string SpecHost2Str(SpecHost host);

    bool IsEmpty() const;
    // Empty; or a service with a port; or a host without service and a port in 0..65535.
    bool IsConsistent() const;

    const std::string& Host() const { return m_addr.m_host; }
    const std::string& Service() const { return m_addr.m_service; }
    int Port() const { return m_port; }

    friend bool operator==(const HostAddr& a, const HostAddr& b)
    {
        return a.m_addr.m_host == b.m_addr.m_host && a.m_addr.m_service == b.m_addr.m_service &&
               a.m_port == b.m_port;
    }

private:
    Addr m_addr;
    int m_port = -1;
};

// True and the endpoint for a numeric host without service; false for anything that
// has to be resolved. An empty address is fatal ("!addr.IsEmpty()").
bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& ep);
bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& ep);

// "host:port" split at the first ':' (port in decimal); a text without ':' is a port on
// defaultIp, and then an empty defaultIp throws ESS::Exception
// "Default IP is empty for <text>". A bad port throws BadLexicalCast.
class Addr
{
public:
    Addr(const std::string& text, const std::string& defaultIp);

    const std::string& Host() const { return m_host; }
    int Port() const { return m_port; }

private:
    std::string m_host;
    int m_port = -1;
};

} // namespace KtNet
