#pragma once
// For death tests of the fatal path: header only, for tests that link GoogleMock.
#include <regex.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>

namespace TestSupport {

// The standard error of a fatal exit names what failed between ">>>" and "<<<" lines,
// before the stack trace:
//     Exception
//     >>>
//     <message>
//     <<<
//     ESS::Assertion in thread ... @ file:line in function
//     * Stack trace *
// FatalText(regex) matches when whole lines of a message block match regex (POSIX
// extended, as GoogleTest's own): unlike a bare regex it cannot be satisfied by a frame
// of the stack trace, by any other line when the process died for another reason, or by
// part of a longer line ("p != 0" is not "m_p != 0"). The regex is anchored to the
// start and the end of lines ("." never crosses a line); a part that varies from run to
// run (a time, an address) is written as such, never left out.
class FatalTextMatcher : public testing::MatcherInterface<const std::string&>
{
public:
    explicit FatalTextMatcher(const std::string& regex) : m_text(regex), m_re(new regex_t)
    {
        const std::string lines = "^(" + regex + ")$";
        if (::regcomp(m_re.get(), lines.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE) != 0) m_re.reset();
    }
    ~FatalTextMatcher() override
    {
        if (m_re) ::regfree(m_re.get());
    }

    bool MatchAndExplain(const std::string& err, testing::MatchResultListener* listener) const override
    {
        if (!m_re) {
            *listener << "the expected text is no valid regular expression";
            return false;
        }
        for (std::size_t pos = 0; (pos = err.find(">>>\n", pos)) != std::string::npos;) {
            pos += 4;
            const std::size_t end = err.find("\n<<<", pos);
            if (end == std::string::npos) return false;
            const std::string message = err.substr(pos, end - pos);
            if (::regexec(m_re.get(), message.c_str(), 0, nullptr, 0) == 0) return true;
            pos = end;
        }
        return false;
    }
    void DescribeTo(std::ostream* os) const override { *os << "has a fatal message matching \"" << m_text << "\""; }
    void DescribeNegationTo(std::ostream* os) const override { *os << "has no fatal message matching \"" << m_text << "\""; }

private:
    std::string m_text;
    std::unique_ptr<regex_t> m_re;  // null when the text did not compile
};

inline testing::Matcher<const std::string&> FatalText(const std::string& regex)
{
    return testing::MakeMatcher(new FatalTextMatcher(regex));
}

} // namespace TestSupport
