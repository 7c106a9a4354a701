/*
 * Hands out shared byte arrays stored in a Boost pool: NewBlock lets allocate_shared_noinit
 * request one chunk through StlRawAlloc, and dropping the last reference brings it back through
 * Free, while counters follow the chunks out and their peak.
 */
#include "Utils/Core/RawMemPool.h"

#include <boost/smart_ptr/allocate_shared_array.hpp>

namespace Utils {

RawMemPool::Allocator::Allocator(unsigned nextSize) : m_nextSize(nextSize) {}

unsigned char* RawMemPool::Allocator::Alloc(unsigned size)
{
    // The chunk size is known only now: allocate_shared_noinit asks for the array plus its control
    // block, not just m_blockSize bytes. The final 0 sets no limit on block growth.
    if (!m_pool) m_pool.reset(new Pool(size, m_nextSize, 0));
    else ESS_ASSERT(m_pool->get_requested_size() == size);

    auto* p = static_cast<unsigned char*>(m_pool->malloc());
    // A refused allocation is not counted: it would later read as a leak.
    if (!p) return nullptr;
    ++m_currAlloc;
    if (m_currAlloc > m_maxAlloc) m_maxAlloc = m_currAlloc;
    return p;
}

void RawMemPool::Allocator::Free(unsigned char* p)
{
    ESS_ASSERT(m_pool);
    if (!p) return;
    ESS_ASSERT(m_currAlloc > 0);
    --m_currAlloc;
    m_pool->free(p);
}

void RawMemPool::Allocator::AssertForFree() const
{
    if (m_currAlloc != 0) ESS_HALT(L"leaks: " + std::to_wstring(m_currAlloc));
}

std::string RawMemPool::Allocator::StatusText() const
{
    const std::string size = m_pool ? std::to_string(m_pool->get_requested_size()) : "N/A";
    return "curr " + std::to_string(m_currAlloc) + "; max " + std::to_string(m_maxAlloc) +
           "; size " + size;
}

RawMemPool::Block::Block(const boost::shared_ptr<unsigned char[]>& mem) : m_mem(mem)
{
    ESS_ASSERT(mem.get());
}

RawMemPool::RawMemPool(unsigned blockSize, unsigned nextSize, bool leakCheck)
    : m_blockSize(blockSize), m_checkLeaks(leakCheck),
      m_allocator(new Allocator(nextSize)), m_rawAlloc(m_allocator)
{
}

RawMemPool::~RawMemPool()
{
    // Blocks hold the allocator, not this object, so with the check off they may outlive the pool.
    if (m_checkLeaks) m_allocator->AssertForFree();
}

RawMemPool::Block RawMemPool::NewBlock()
{
    return Block(boost::allocate_shared_noinit<unsigned char[]>(
        StlRawAlloc<unsigned char>(m_rawAlloc), m_blockSize));
}

} // namespace Utils
