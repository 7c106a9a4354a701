#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "Utils/Core/ZombieDetector.h"
#include "TestSupport/Fatal.h"

using Utils::ZombieDetector;

namespace {

// Blocks from a test arena that are never given back, so a dead detector's block
// stays readable and a chosen memory content can be planted.
alignas(16) unsigned char g_arena[64 * 64];
size_t g_next = 0;
int g_collisionsToPlant = 0;
const ZombieDetector* g_plantOwner = nullptr;

void* ArenaAlloc(size_t size)
{
    void* p = g_arena + g_next;
    g_next += 64;
    if (g_next > sizeof(g_arena)) return nullptr;
    std::memset(p, 0, size);
    if (g_collisionsToPlant > 0) {
        --g_collisionsToPlant;
        // What a block of this same detector would have left behind: its address
        // in the owner field.
        const size_t ownerOffset = [] {
            // Find the owner field: capture a zeroed probe and look for the owner's bytes.
            alignas(16) unsigned char buf[sizeof(ZombieDetector::MemBlock)] = {};
            auto* b = ::new (buf) ZombieDetector::MemBlock;
            const ZombieDetector* marker = reinterpret_cast<const ZombieDetector*>(0x1234567890ull);
            b->Capture(marker);
            for (size_t off = 0; off + sizeof(marker) <= sizeof(buf); ++off)
                if (std::memcmp(buf + off, &marker, sizeof(marker)) == 0) return off;
            return size_t(0);
        }();
        std::memcpy(static_cast<unsigned char*>(p) + ownerOffset, &g_plantOwner, sizeof(g_plantOwner));
    }
    return p;
}

void ArenaFree(void*) {}

class ZombieDetectorArena : public testing::Test
{
protected:
    void SetUp() override
    {
        g_next = 0;
        g_collisionsToPlant = 0;
        ZombieDetector::SetBlockAllocatorForTest(&ArenaAlloc, &ArenaFree);
    }
    void TearDown() override { ZombieDetector::SetBlockAllocatorForTest(nullptr, nullptr); }
};

} // namespace

TEST(ZombieDetector, AliveObjectPasses)
{
    ZombieDetector d("Owner");
    d.AssertAlive("call site");
    d.AssertAlive(nullptr);
    ZombieDetector anonymous(nullptr);
    anonymous.AssertAlive();
}

TEST(ZombieDetector, BlockValidationTexts)
{
    ZombieDetector a, b;
    ZombieDetector::MemBlock block;
    std::string info;
    EXPECT_FALSE(block.Validate(&a, &info));
    EXPECT_EQ("Not captured!", info);
    ASSERT_TRUE(block.Capture(&a));
    EXPECT_TRUE(block.Validate(&a, &info));
    EXPECT_FALSE(block.Validate(&b, &info));
    EXPECT_EQ("Different owner", info);
    EXPECT_FALSE(block.Validate(&b, nullptr));
}

TEST_F(ZombieDetectorArena, DeadObjectIsDetected)
{
    EXPECT_EXIT({
        alignas(ZombieDetector) unsigned char storage[sizeof(ZombieDetector)];
        auto* d = new (storage) ZombieDetector("Codec");
        d->~ZombieDetector();
        d->AssertAlive("Codec.Self");
    }, testing::ExitedWithCode(3),
    ::TestSupport::FatalText("Zombie detected! MemInfo: Bad alive signature; Ctor Info: Codec; Assert Info: Codec.Self"));

    EXPECT_EXIT({
        alignas(ZombieDetector) unsigned char storage[sizeof(ZombieDetector)];
        auto* d = new (storage) ZombieDetector(nullptr);
        d->~ZombieDetector();
        d->AssertAlive(nullptr);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("Zombie detected! MemInfo: Bad alive signature$"));
}

TEST_F(ZombieDetectorArena, CopiedOrCorruptedObjectIsDetected)
{
    // The bytes of one detector copied over another: the block names another owner.
    EXPECT_EXIT({
        ZombieDetector a("A");
        alignas(ZombieDetector) unsigned char storage[sizeof(ZombieDetector)];
        std::memcpy(storage, static_cast<const void*>(&a), sizeof(a));
        reinterpret_cast<const ZombieDetector*>(storage)->AssertAlive("x");
    }, testing::ExitedWithCode(3),
    ::TestSupport::FatalText("Zombie detected! MemInfo: Different owner; Ctor Info: A; Assert Info: x"));

    // A block pointer with a bit that the true address lacks.
    EXPECT_EXIT({
        alignas(ZombieDetector) unsigned char storage[sizeof(ZombieDetector)];
        auto* d = new (storage) ZombieDetector("B");
        std::uintptr_t ptr;
        std::memcpy(&ptr, storage, sizeof(ptr));  // the block pointer is the first member
        ptr |= 0x1;
        std::memcpy(storage, &ptr, sizeof(ptr));
        d->AssertAlive(nullptr);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("Zombie detected! MemInfo: Bad pointer to block; Ctor Info: B"));
}

TEST_F(ZombieDetectorArena, CollisionsAreAbsorbedUpToTheLimit)
{
    alignas(ZombieDetector) unsigned char storage[sizeof(ZombieDetector)];
    g_plantOwner = reinterpret_cast<const ZombieDetector*>(storage);
    g_collisionsToPlant = 31;
    auto* d = new (storage) ZombieDetector("C");
    EXPECT_EQ(0, g_collisionsToPlant);
    EXPECT_EQ(32u * 64, g_next);  // 31 colliding blocks and the captured one
    d->AssertAlive("ok");
    d->~ZombieDetector();

    EXPECT_EXIT({
        g_next = 0;
        g_collisionsToPlant = 32;
        new (storage) ZombieDetector("C");
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("ZombieDetector -- collision limit"));
}
