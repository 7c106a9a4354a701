#pragma once
#include <list>
#include <string>

#include "ESS/Assert.h"
#include "PjMediaCore/pjlib.h"

namespace PjOpus {

// Owned texts handed to the media core as pj_str_t; valid for the pool's life.
class PjstrPool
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

} // namespace PjOpus
