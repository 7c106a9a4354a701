#pragma once
// Helpers around media-core calls: a call run and logged with its outcome, and the text
// of a status code.
#include <string>

#include <boost/function.hpp>

#include "KtLogV2/KtLogNodeV2.h"
#include "KtLogV2/KtLogTagV2.h"
#include "PjMediaCore/pjlib.h"

namespace PjShared {

// Level User (16): successful calls made through PjsExecApi.
class TagApi : public KtLogV2::UserTag
{
public:
    static const TagApi& Instance();
};

namespace Helpers {

// What a failed PjsExecApi call reports back.
struct ApiErrorDetails
{
    pj_status_t m_status = PJ_SUCCESS;
    std::wstring m_message;
};

// Runs call (fatal "fn" when empty). Status 0: "PJ call '<name>' OK" under TagApi, true.
// Otherwise the Warning "PJ call '<name>' failed: <description>" on log; with
// assertOnFail that text is a fatal assertion; details (when given) get the status and
// the text; false. Any thread.
bool PjsExecApi(const KtLogV2::Log& log, const boost::function<int()>& call, const std::wstring& name,
                bool assertOnFail, ApiErrorDetails* details = nullptr);

// The text of a status: the audio driver's own codes 170001..170004 by name, else the
// media core's description (empty when it has none). Any thread.
std::wstring ResolveErrorDesc(pj_status_t status);

// "host:port" of an address, as the logs show it.
std::string AddrText(const pj_sockaddr& addr);

} // namespace Helpers
} // namespace PjShared
