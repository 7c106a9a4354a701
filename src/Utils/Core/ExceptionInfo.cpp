/*
 * Describes an exception by its dynamic type: typeid names the most derived class, and a cast
 * picks the full text over what() where possible.
 */
#include "Utils/Core/ExceptionInfo.h"

#include <typeinfo>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

ExceptionInfo::ExceptionInfo(const std::exception& e)
{
    typeName = typeid(e).name();
    if (auto* b = dynamic_cast<const ESS::BaseException*>(&e)) info = b->FullText();
    else info = LocaleStringToUnicode(e.what());
}

std::wstring ExceptionInfo::ToString() const { return ESS::ExceptionInfoText(*this); }

} // namespace Utils
