#pragma once
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <boost/pool/pool.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/IBasicInterface.h"

namespace Utils {

// Raw byte allocator. Alloc returns null when memory is exhausted; Free takes what
// Alloc returned. Thread rules are the implementation's.
class IRawAlloc : public IBasicInterface
{
public:
    virtual unsigned char* Alloc(unsigned size) = 0;
    virtual void Free(unsigned char* p) = 0;
};

// Standard-library allocator over an IRawAlloc; copies and rebinds share it.
template<class T>
class StlRawAlloc
{
public:
    using value_type = T;

    explicit StlRawAlloc(boost::shared_ptr<IRawAlloc> alloc) : m_alloc(std::move(alloc)) {}
    template<class U>
    StlRawAlloc(const StlRawAlloc<U>& other) : m_alloc(other.Raw()) {}

    T* allocate(std::size_t n)
    {
        ESS_ASSERT(n > 0);
        ESS_ASSERT(m_alloc != 0);
        ESS_ASSERT(n <= std::numeric_limits<unsigned>::max() / sizeof(T));
        unsigned char* p = m_alloc->Alloc(unsigned(n * sizeof(T)));
        if (!p) throw std::bad_alloc();
        return reinterpret_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t /*n*/)
    {
        ESS_ASSERT(m_alloc != 0);
        m_alloc->Free(reinterpret_cast<unsigned char*>(p));
    }

    const boost::shared_ptr<IRawAlloc>& Raw() const { return m_alloc; }

    template<class U>
    bool operator==(const StlRawAlloc<U>& other) const { return m_alloc == other.Raw(); }

private:
    boost::shared_ptr<IRawAlloc> m_alloc;
};

// Pool of equal-sized chunks (Boost.Pool over malloc/free). After warm-up an
// allocation is a pop from a free list and a release a push; blocks go back to malloc
// only with the pool. No lock: a pool belongs to one thread.
class RawMemPool
{
public:
    class Allocator : public IRawAlloc
    {
    public:
        // nextSize: chunks in the first block taken from malloc (doubles afterwards).
        explicit Allocator(unsigned nextSize);

        // The first call fixes the chunk size; another size later is fatal.
        unsigned char* Alloc(unsigned size) override;
        // Fatal before the first Alloc (even for null); null is ignored afterwards.
        void Free(unsigned char* p) override;
        // Fatal "leaks: <n>" while chunks are out.
        void AssertForFree() const;
        // "curr <n>; max <peak>; size <chunk size or N/A>".
        std::string StatusText() const;

    private:
        using Pool = boost::pool<boost::default_user_allocator_malloc_free>;

        unsigned m_nextSize;
        boost::scoped_ptr<Pool> m_pool;
        int m_currAlloc = 0;
        int m_maxAlloc = 0;
    };

    // One shared byte array made from a pool; never empty.
    class Block
    {
    public:
        explicit Block(const boost::shared_ptr<unsigned char[]>& mem);
        unsigned char* Data() const { return m_mem.get(); }
        const boost::shared_ptr<unsigned char[]>& Mem() const { return m_mem; }

    private:
        boost::shared_ptr<unsigned char[]> m_mem;
    };

    // leakCheck: destruction is fatal while chunks are still out.
    RawMemPool(unsigned blockSize, unsigned nextSize, bool leakCheck);
    ~RawMemPool();
    RawMemPool(const RawMemPool&) = delete;
    RawMemPool& operator=(const RawMemPool&) = delete;

    // A shared array of BlockSize uninitialised bytes; its storage (with the reference
    // count) is one chunk of the pool and returns to it with the last reference. The
    // array keeps the allocator alive.
    Block NewBlock();

    unsigned BlockSize() const { return m_blockSize; }
    const Allocator& Alloc() const { return *m_allocator; }
    const boost::shared_ptr<IRawAlloc>& RawAlloc() const { return m_rawAlloc; }

private:
    unsigned m_blockSize;
    bool m_checkLeaks;
    boost::shared_ptr<Allocator> m_allocator;
    boost::shared_ptr<IRawAlloc> m_rawAlloc;
};

} // namespace Utils
