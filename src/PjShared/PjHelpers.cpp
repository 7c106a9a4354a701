/*
 * Runs a media-core call and turns its status into a log record, a bool and, on request, a fatal
 * assertion or filled details. The failure text comes from ResolveErrorDesc, which can also be
 * called directly for a status obtained elsewhere. AddrText prints an address for log lines.
 */
#include "PjShared/PjHelpers.h"

#include <array>

#include <boost/format.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"

namespace PjShared {

const TagApi& TagApi::Instance()
{
    static const TagApi tag;
    return tag;
}

namespace Helpers {

bool PjsExecApi(const KtLogV2::Log& log, const boost::function<int()>& call, const std::wstring& name,
                bool assertOnFail, ApiErrorDetails* details)
{
    // The variable's name is the assertion text; an empty function stops here even when
    // assertOnFail is false.
    const bool fn = !call.empty();
    ESS_ASSERT(fn);
    const pj_status_t status = call();
    if (status == PJ_SUCCESS)
    {
        log.Add(TagApi::Instance(), L"PJ call '{}' OK", name);
        return true;
    }
    const std::wstring message = (boost::wformat(L"PJ call '%1%' failed: %2%") % name % ResolveErrorDesc(status)).str();
    log.Put(KtLogV2::StdTags::Warning, message, true);
    if (assertOnFail) ESS::FailAssertion(message, ESS_HERE);
    if (details)
    {
        details->m_status = status;
        details->m_message = message;
    }
    return false;
}

std::wstring ResolveErrorDesc(pj_status_t status)
{
    switch (status)
    {
    case 170001: return L"derrInternalDriverError";
    case 170002: return L"derrUnknown";
    case 170003: return L"derrUnsuportedBitPerSample";
    case 170004: return L"derrUnsuportedClockRate";
    default: break;
    }
    std::array<char, 1024> buff{};
    // The result is a pointer and a length, possibly into buff, so it is copied into a std::string
    // before buff goes out of scope.
    const pj_str_t res = pj_strerror(status, buff.data(), buff.size());
    const long resSize = static_cast<long>(res.slen);
    if (resSize <= 0) return {};
    ESS_ASSERT(resSize > 0 && resSize < static_cast<long>(buff.size()));
    return Utils::LocaleStringToUnicode(std::string(res.ptr, static_cast<size_t>(resSize)));
}

std::string AddrText(const pj_sockaddr& addr)
{
    // The 10 bytes beyond the address length leave room for the colon and a port of up to five
    // digits, which flag 1 asks for.
    char buf[PJ_INET6_ADDRSTRLEN + 10] = {};
    pj_sockaddr_print(&addr, buf, sizeof(buf), 1);
    return buf;
}

} // namespace Helpers
} // namespace PjShared
