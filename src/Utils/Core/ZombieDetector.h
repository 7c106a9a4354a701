#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/scoped_ptr.hpp>

namespace Utils {

// Embedded in an object so that its methods can prove the object is alive: a call on
// a destroyed object, or through a corrupted pointer, finds a block that no longer
// validates and ends the process ("Zombie detected!"). No lock; AssertAlive only reads.
class ZombieDetector
{
public:
    class MemBlock
    {
    public:
        MemBlock() : m_captured(false) {}  // the other fields stay as allocated
        // Wiped before the memory goes back (volatile: the store must survive optimisation).
        ~MemBlock() { *static_cast<volatile std::uint32_t*>(&m_aliveSign) = 0; }

        // False on a collision: the fresh memory already names pOwner as its owner.
        bool Capture(const ZombieDetector* pOwner);
        // The first failing test goes to *info: "Not captured!", "Bad header signature",
        // "Bad alive signature", "Different owner".
        bool Validate(const ZombieDetector* pOwner, std::string* info) const;

        static void* operator new(std::size_t size);
        static void operator delete(void* p);

    private:
        bool m_captured;
        std::uint32_t m_headerSign;
        const ZombieDetector* m_owner;
        std::uint32_t m_aliveSign;
    };

    // ctorInfo (may be null) names the owner in the failure text; kept as given.
    explicit ZombieDetector(const char* ctorInfo = nullptr);
    ~ZombieDetector();
    ZombieDetector(const ZombieDetector&) = delete;
    ZombieDetector& operator=(const ZombieDetector&) = delete;

    // Returns when alive; otherwise the fatal assertion "Zombie detected! MemInfo: ..."
    // with the constructor and call-site texts. assertInfo may be null.
    void AssertAlive(const char* assertInfo = nullptr) const;

    // Where blocks come from (tests only); nulls restore the heap.
    using BlockAllocFn = void* (*)(std::size_t);
    using BlockFreeFn = void (*)(void*);
    static void SetBlockAllocatorForTest(BlockAllocFn alloc, BlockFreeFn free);

private:
    void Init();

    boost::scoped_ptr<MemBlock> m_block;
    std::uintptr_t m_checkWord = 0;
    const char* m_ctorInfo;
};

} // namespace Utils
