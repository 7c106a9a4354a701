/*
 * Writes a time stamp by streaming it through three locales built once in the constructor, each
 * with its own Boost format, and joining the parts: main stamp, shortened fraction, then the date.
 */
#include "Utils/Core/DateTimeFormatter.h"

#include <sstream>

#include <boost/date_time/posix_time/posix_time_io.hpp>

namespace Utils {

namespace {

std::locale MakeLocale(const wchar_t* format)
{
    // The locale owns the facet.
    return std::locale(std::locale::classic(), new boost::posix_time::wtime_facet(format));
}

std::wstring Write(const std::locale& loc, const boost::posix_time::ptime& time)
{
    std::wostringstream out;
    out.imbue(loc);
    out << time;
    return out.str();
}

} // namespace

DateTimeFormatter::DateTimeFormatter(bool shortForm, int fractionDigits)
    : m_fractionDigits(fractionDigits),
      m_dateTime(MakeLocale(shortForm ? L"%H:%M:%S" : L"%Y-%m-%d %H:%M:%S")),
      m_date(MakeLocale(shortForm ? L"%m/%d" : L"%m/%d/%Y")),
      m_fraction(MakeLocale(L"%f"))
{
}

std::wstring DateTimeFormatter::Format(const boost::posix_time::ptime& time) const
{
    std::wstring res = Write(m_dateTime, time);
    const std::wstring fraction = Write(m_fraction, time);
    // Boost writes %f with all digits of its clock resolution: "123456" cut to 3 gives "123",
    // while a shorter text is kept whole.
    if (!fraction.empty()) res += L"." + fraction.substr(0, size_t(m_fractionDigits));
    res += L" " + Write(m_date, time);
    return res;
}

} // namespace Utils
