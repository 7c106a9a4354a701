#pragma once
#include <locale>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Utils {

// Time stamp with milliseconds: "2024-03-07 14:05:09.123 03/07/2024", or in the short
// form "14:05:09.123 03/07". Not locked: one owner at a time.
class DateTimeFormatter
{
public:
    DateTimeFormatter(bool shortForm, int fractionDigits);
    std::wstring Format(const boost::posix_time::ptime& time) const;

private:
    int m_fractionDigits;
    std::locale m_dateTime;
    std::locale m_date;
    std::locale m_fraction;
};

} // namespace Utils
