#pragma once
#include <string>

#include <boost/shared_ptr.hpp>

#include "KtNet/HostAddr.h"
#include "Utils/Core/ByteArray.h"

namespace KtNet {

// The identity of a socket: the address of this base part of the user-side object.
class SocketIdBase
{
};

// One received chunk (TCP) or datagram (UDP). Never changed after creation.
struct SocketData
{
    const SocketIdBase* m_id = nullptr;
    HostAddr m_peer;
    Utils::ByteArray m_data;
};

// A failure of a socket: the system's (asio's) text and code, or one of ours with -1.
struct SocketError
{
    const SocketIdBase* m_id = nullptr;
    std::wstring m_message;
    int m_code = 0;
};

using SocketDataPtr = boost::shared_ptr<SocketData>;
using SocketErrorPtr = boost::shared_ptr<SocketError>;

} // namespace KtNet
