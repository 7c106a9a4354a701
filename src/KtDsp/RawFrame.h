#pragma once
#include "ESS/Assert.h"

namespace KtDsp {

// Non-owning view of one audio frame: interleaved samples of all channels.
// m_count counts the samples of all channels. No lock: the owner's thread.
template<class T>
struct RawFrame
{
    T* m_pFrame = nullptr;
    unsigned m_count = 0;

    RawFrame() = default;
    RawFrame(T* p, unsigned count) : m_pFrame(p), m_count(count) { ESS_ASSERT(IsValid()); }

    bool IsValid() const { return m_pFrame != nullptr && m_count != 0; }
};

} // namespace KtDsp
