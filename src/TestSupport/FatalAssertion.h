#pragma once
// For death tests of a failed assertion: header only, for tests that link GoogleMock.
#include <ostream>
#include <string>
#include <utility>

#include <gmock/gmock.h>

namespace TestSupport {

// The whole report of one failed assertion: a message block that is exactly `message`,
// followed by the line
//     ESS::Assertion in thread <thread> @ <path>/<file>:<line> in <signature>
// whose file is `file` and whose signature names `function` (as "function(" with a
// qualifier or a space before it). A short expression such as "fn" fails in many places;
// the file and function say which assertion stopped the child.
class FatalAssertionMatcher : public testing::MatcherInterface<const std::string&>
{
public:
    FatalAssertionMatcher(std::string message, std::string file, std::string function)
        : m_message(std::move(message)), m_file(std::move(file)), m_function(std::move(function)) {}

    bool MatchAndExplain(const std::string& err, testing::MatchResultListener* listener) const override
    {
        const std::string block = ">>>\n" + m_message + "\n<<<\n";
        for (std::size_t pos = err.find(block); pos != std::string::npos; pos = err.find(block, pos + 1)) {
            const std::size_t start = pos + block.size();
            const std::string line = err.substr(start, err.find('\n', start) - start);
            if (LineMatches(line)) return true;
        }
        *listener << "no such assertion report";
        return false;
    }
    void DescribeTo(std::ostream* os) const override
    {
        *os << "reports the failed assertion \"" << m_message << "\" in " << m_function << " of " << m_file;
    }
    void DescribeNegationTo(std::ostream* os) const override
    {
        *os << "does not report the failed assertion \"" << m_message << "\" in " << m_function << " of " << m_file;
    }

private:
    bool LineMatches(const std::string& line) const
    {
        static const std::string head = "ESS::Assertion in thread ";
        if (line.compare(0, head.size(), head) != 0) return false;
        const std::size_t at = line.find(" @ ");
        if (at == std::string::npos) return false;
        const std::size_t in = line.find(" in ", at);
        if (in == std::string::npos) return false;
        // <path>:<line>
        const std::string place = line.substr(at + 3, in - at - 3);
        const std::size_t colon = place.rfind(':');
        if (colon == std::string::npos || colon + 1 == place.size() ||
            place.find_first_not_of("0123456789", colon + 1) != std::string::npos)
            return false;
        const std::string path = place.substr(0, colon);
        if (path != m_file && (path.size() <= m_file.size() ||
                               path.compare(path.size() - m_file.size() - 1, std::string::npos, "/" + m_file) != 0))
            return false;
        const std::string signature = line.substr(in + 4);
        for (std::size_t f = signature.find(m_function + "("); f != std::string::npos;
             f = signature.find(m_function + "(", f + 1))
            if (f == 0 || signature[f - 1] == ' ' || signature[f - 1] == ':' || signature[f - 1] == '*' ||
                signature[f - 1] == '&')
                return true;
        return false;
    }

    std::string m_message, m_file, m_function;
};

inline testing::Matcher<const std::string&> FatalAssertion(const std::string& message, const std::string& file,
                                                           const std::string& function)
{
    return testing::MakeMatcher(new FatalAssertionMatcher(message, file, function));
}

} // namespace TestSupport
