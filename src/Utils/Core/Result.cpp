/*
 * Builds the report text of a failed result around the error's own Text() and gives checked access
 * to the error.
 */
#include "Utils/Core/Result.h"

namespace Utils {

std::wstring ResultBase::IError::FailureText(const std::wstring& extra) const
{
    std::wstring r = L"Failed result";
    if (!extra.empty()) r += L" '" + extra + L"'";
    r += L"\n";
    r += Text();
    return r;
}

const ResultBase::IError& ResultBase::Err() const
{
    ESS_ASSERT(m_error);
    return *m_error;
}

} // namespace Utils
