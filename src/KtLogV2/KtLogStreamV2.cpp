/*
 * Gathers the pieces of one message in a shared body and hands the joined text to the sink when
 * the last copy of the stream is destroyed. Without a body each operator skips the formatting.
 */
#include "KtLogV2/KtLogStreamV2.h"

#include <boost/format.hpp>

#include "Utils/Core/StringUtils.h"

namespace KtLogV2 {

struct Stream::Body
{
    Sink sink;
    std::wostringstream text;

    explicit Body(Sink fn)
    {
        ESS_ASSERT(fn);
        sink = std::move(fn);
    }
};

Stream::Stream(Sink sink)
{
    // Tested here because Body treats an empty sink as fatal.
    if (sink) m_body = std::make_shared<Body>(std::move(sink));
}

Stream::~Stream()
{
    if (m_body && m_body.use_count() == 1) m_body->sink(m_body->text.str());
}

std::wostringstream& Stream::Text() { return m_body->text; }

Stream& Stream::operator<<(const char* p)
{
    // Checked before the body, so a null pointer is fatal even on an inactive stream.
    ESS_ASSERT(p != 0);
    if (m_body) m_body->text << Utils::LocaleStringToUnicode(p);
    return *this;
}

Stream& Stream::operator<<(const std::string& s)
{
    if (m_body) m_body->text << Utils::LocaleStringToUnicode(s);
    return *this;
}

Stream& Stream::operator<<(const wchar_t* p)
{
    ESS_ASSERT(p != 0);
    if (m_body) m_body->text << p;
    return *this;
}

Stream& Stream::operator<<(const std::wstring& s)
{
    if (m_body) m_body->text << s;
    return *this;
}

Stream& Stream::operator<<(const boost::format& f)
{
    if (m_body) m_body->text << Utils::LocaleStringToUnicode(f.str());
    return *this;
}

} // namespace KtLogV2
