#pragma once
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <boost/format/format_fwd.hpp>

#include "ESS/Assert.h"

namespace KtLogV2 {

// Collects one record with "<<". Made by Log::MakeStream; a stream without body (its
// tag was inactive) collects and writes nothing and costs no allocation. Copies share
// the body; the record is written when the last copy dies, on that thread. One thread
// uses a stream; it must not outlive the node it was made from.
class Stream
{
public:
    using Sink = std::function<void(const std::wstring&)>;

    Stream() = default;
    // No body when the sink is empty.
    explicit Stream(Sink sink);
    ~Stream();
    Stream(const Stream&) = default;
    Stream& operator=(const Stream&) = delete;

    bool HasBody() const { return m_body != nullptr; }

    // Narrow text is UTF-8 (the locale code page). Null pointers are fatal.
    Stream& operator<<(const char* p);
    Stream& operator<<(const std::string& s);
    Stream& operator<<(const wchar_t* p);
    Stream& operator<<(const std::wstring& s);
    Stream& operator<<(const boost::format& f);

    template<class T>
    Stream& operator<<(const T& value)
    {
        if (m_body) Text() << value;
        return *this;
    }

private:
    struct Body;
    std::wostringstream& Text();

    std::shared_ptr<Body> m_body;
};

} // namespace KtLogV2
