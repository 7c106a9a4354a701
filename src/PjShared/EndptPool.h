#pragma once
#include <list>
#include <string>

#include <boost/noncopyable.hpp>

#include "ESS/Assert.h"
#include "PjMediaCore/pjlib.h"
#include "PjMediaCore/pjmedia_endpt.h"

namespace PjShared {

// A named memory pool on the endpoint, released with the object. Fatal "endpt != 0" for
// a null endpoint, "m_p != 0" when the pool cannot be made. The owner's thread.
class EndptPool : boost::noncopyable
{
public:
    EndptPool(pjmedia_endpt* endpt, const std::string& name, unsigned initial, unsigned increment)
        : m_name(name)
    {
        ESS_ASSERT(endpt != 0);
        m_p = pjmedia_endpt_create_pool(endpt, m_name.c_str(), initial, increment);
        ESS_ASSERT(m_p != 0);
    }
    ~EndptPool() { pj_pool_release(m_p); }

    pj_pool_t* Get() const { return m_p; }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    pj_pool_t* m_p = nullptr;
};

// Owned texts handed to the media core as pj_str_t, valid as long as the pool lives.
// Fatal "!s.empty()" for an empty text. The owner's thread.
class PjstrPool : boost::noncopyable
{
public:
    pj_str_t Make(const std::string& s)
    {
        ESS_ASSERT(!s.empty());
        m_texts.push_back(s);
        return pj_str(const_cast<char*>(m_texts.back().c_str()));
    }

private:
    std::list<std::string> m_texts;
};

} // namespace PjShared
