/*
 * Ties a detector to a heap block that records the detector's address between two signatures, and
 * tests that tie on demand. Construction captures a block, destruction wipes and frees it, and
 * AssertAlive halts with a text when the pointer or the block no longer fits. Blocks come from the
 * heap unless a test has installed its own pair of functions.
 */
#include "Utils/Core/ZombieDetector.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "ESS/Assert.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

namespace {

constexpr std::uint32_t HeaderSign = 0x5A0B1E5Du;
constexpr std::uint32_t AliveSign = 0xA11FE0C7u;
constexpr int CollisionLimit = 32;

std::atomic<ZombieDetector::BlockAllocFn> g_blockAlloc{nullptr};
std::atomic<ZombieDetector::BlockFreeFn> g_blockFree{nullptr};

} // namespace

void* ZombieDetector::MemBlock::operator new(std::size_t size)
{
    if (auto fn = g_blockAlloc.load()) {
        void* p = fn(size);
        // This operator new is not noexcept, so a null result has to become an exception;
        // otherwise the constructor would run on a null address.
        if (!p) throw std::bad_alloc();
        return p;
    }
    return ::operator new(size);
}

void ZombieDetector::MemBlock::operator delete(void* p)
{
    if (auto fn = g_blockFree.load()) fn(p);
    else ::operator delete(p);
}

// A block is freed by whatever function is installed at that moment, not by the partner of the one
// that allocated it, so switch only while no block from the other source is alive.
void ZombieDetector::SetBlockAllocatorForTest(BlockAllocFn alloc, BlockFreeFn free)
{
    g_blockAlloc = alloc;
    g_blockFree = free;
}

bool ZombieDetector::MemBlock::Capture(const ZombieDetector* pOwner)
{
    ESS_ASSERT(!m_captured);
    ESS_ASSERT(pOwner != 0);
    // The owner field holds whatever the allocator left there; read its bytes only.
    const ZombieDetector* leftOver;
    std::memcpy(&leftOver, reinterpret_cast<const unsigned char*>(this) + offsetof(MemBlock, m_owner),
                sizeof(leftOver));
    // The block's destructor wipes only the alive signature, so reused memory can still name this
    // detector's address from an earlier life; such a block is refused and stays uncaptured.
    if (leftOver == pOwner) return false;

    m_captured = true;
    m_headerSign = HeaderSign;
    m_owner = pOwner;
    m_aliveSign = AliveSign;
    return true;
}

bool ZombieDetector::MemBlock::Validate(const ZombieDetector* pOwner, std::string* info) const
{
    ESS_ASSERT(pOwner != 0);
    const char* fault = nullptr;
    if (!m_captured) fault = "Not captured!";
    else if (m_headerSign != HeaderSign) fault = "Bad header signature";
    else if (m_aliveSign != AliveSign) fault = "Bad alive signature";
    else if (m_owner != pOwner) fault = "Different owner";
    if (!fault) return true;
    if (info) *info = fault;
    return false;
}

ZombieDetector::ZombieDetector(const char* ctorInfo) : m_ctorInfo(ctorInfo)
{
    Init();
}

ZombieDetector::~ZombieDetector() = default;  // the block wipes its alive signature

void ZombieDetector::Init()
{
    // Colliding blocks stay allocated until a fresh one is captured, so the allocator
    // cannot hand the same memory back.
    std::vector<MemBlock*> collided;
    for (;;) {
        MemBlock* block = new MemBlock;
        if (block->Capture(this)) {
            m_block.reset(block);
            // The complement shares no set bit with the address, so AssertAlive expects their AND
            // to be zero. With a block at 0x1000, a pointer changed to 0x1008 leaves 8 and is
            // reported.
            m_checkWord = ~reinterpret_cast<std::uintptr_t>(block);
            break;
        }
        collided.push_back(block);
        // The 32nd refusal in a row gives up, after freeing the blocks held so far.
        if (collided.size() >= CollisionLimit) {
            for (MemBlock* b : collided) delete b;
            ESS_HALT(L"ZombieDetector -- collision limit");
        }
    }
    for (MemBlock* b : collided) delete b;
}

void ZombieDetector::AssertAlive(const char* assertInfo) const
{
    std::string memInfo;
    const MemBlock* block = m_block.get();
    if (!block) memInfo = "Null memory block";
    else if ((reinterpret_cast<std::uintptr_t>(block) & m_checkWord) != 0) memInfo = "Bad pointer to block";
    else if (block->Validate(this, &memInfo)) return;

    std::string text = "Zombie detected! MemInfo: " + memInfo;
    if (m_ctorInfo) text += std::string("; Ctor Info: ") + m_ctorInfo;
    if (assertInfo) text += std::string("; Assert Info: ") + assertInfo;
    ESS_HALT(LocaleStringToUnicode(text));
}

} // namespace Utils
