/*
 * Checks a pool of equal-sized memory chunks at two levels. Allocator hands out and counts raw
 * chunks, and its first allocation settles the chunk size; RawMemPool wraps chunks in shared
 * blocks that give them back when the last copy goes. The tests observe this mainly through the
 * status text, which shows live chunks, their peak and the size. With the leak check on, a pool
 * must outlive its blocks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Utils/Core/RawMemPool.h"
#include "TestSupport/Fatal.h"

using Utils::RawMemPool;

TEST(RawMemPool, StatusAndReuse)
{
    RawMemPool::Allocator a(1);
    EXPECT_EQ("curr 0; max 0; size N/A", a.StatusText());
    unsigned char* p1 = a.Alloc(16);
    unsigned char* p2 = a.Alloc(16);
    ASSERT_TRUE(p1 && p2);
    EXPECT_NE(p1, p2);
    a.Free(p1);
    // Two allocations and one release leave 1 live chunk and a peak of 2; the peak does not go
    // down again.
    EXPECT_EQ("curr 1; max 2; size 16", a.StatusText());
    EXPECT_EQ(p1, a.Alloc(16));  // the freed chunk comes back first
    a.Free(nullptr);             // ignored once the pool exists
    // The allocation above handed p1 out a second time, so this release is matched.
    a.Free(p1);
    a.Free(p2);
    EXPECT_EQ("curr 0; max 2; size 16", a.StatusText());
    a.AssertForFree();
}

TEST(RawMemPool, BlocksComeFromThePoolAndGoBack)
{
    RawMemPool pool(40, 1, true);
    {
        std::vector<RawMemPool::Block> blocks;
        for (int i = 0; i < 5; ++i) {
            blocks.push_back(pool.NewBlock());
            std::fill(blocks.back().Data(), blocks.back().Data() + 40, (unsigned char)i);
        }
        // The last block was filled with 4 up to its final byte, so 4 + 1 is 5.
        EXPECT_EQ(5, blocks.back().Data()[39] + 1);
        const std::string status = pool.Alloc().StatusText();
        // Just the start of the text is compared, because the chunk size also includes the
        // reference count.
        EXPECT_EQ(0u, status.find("curr 5; max 5; size ")) << status;  // array and count in one chunk
        RawMemPool::Block copy = blocks[0];  // shared, not a new chunk
        EXPECT_EQ(0u, pool.Alloc().StatusText().find("curr 5;"));
    }
    EXPECT_EQ(0u, pool.Alloc().StatusText().find("curr 0; max 5;"));
}

TEST(RawMemPool, BlockKeepsAllocatorAlive)
{
    // A block cannot be built from a null pointer, so it starts with a dummy array that the pool's
    // block replaces.
    RawMemPool::Block survivor(boost::shared_ptr<unsigned char[]>(new unsigned char[1]));
    {
        RawMemPool pool(8, 4, false);
        survivor = pool.NewBlock();
    }  // without the leak check the pool may go while a block lives
    survivor.Data()[7] = 1;
}

TEST(RawMemPoolDeathTest, Misuse)
{
    EXPECT_EXIT({
        RawMemPool::Allocator a(1);
        a.Alloc(16);
        a.Alloc(24);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("m_pool->get_requested_size\\(\\) == size"));
    // Before the first allocation there is no pool, and then even a null pointer is fatal.
    EXPECT_EXIT(RawMemPool::Allocator(1).Free(nullptr), testing::ExitedWithCode(3), ::TestSupport::FatalText("m_pool"));
    // The destructor is called by hand while b still holds a chunk. _Exit skips the remaining
    // destructors, and its code 0 would show that the leak check had not fired.
    EXPECT_EXIT({
        RawMemPool pool(8, 1, true);
        RawMemPool::Block b = pool.NewBlock();
        pool.~RawMemPool();
        std::_Exit(0);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("leaks: 1"));
    EXPECT_EXIT(RawMemPool::Block(boost::shared_ptr<unsigned char[]>()), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("mem.get\\(\\)"));
    EXPECT_EXIT({
        RawMemPool pool(8, 1, true);
        Utils::StlRawAlloc<int>(pool.RawAlloc()).allocate(0);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("n > 0"));
    // The first release brings the live count to 0, so the second finds nothing to give back.
    EXPECT_EXIT({
        RawMemPool::Allocator a(1);
        unsigned char* p = a.Alloc(8);
        a.Free(p);
        a.Free(p);
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("m_currAlloc > 0"));
}

TEST(RawMemPool, SilentWhenAllFreed)
{
    // Declared before the block and so destroyed after it, when the leak check finds a count of 0.
    RawMemPool pool(8, 1, true);
    { RawMemPool::Block b = pool.NewBlock(); }
}
