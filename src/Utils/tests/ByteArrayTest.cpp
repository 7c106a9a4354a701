/*
 * Pins down the rules of a byte buffer whose copies share one block of memory until one of them is
 * changed. A buffer may be null (no block), empty with a block, or filled, and its size never
 * exceeds its capacity. The tests go from construction and growth to sharing, first on one thread
 * and then across several, and on to changes within the capacity, the hex dump and equality. The
 * misuse tests match the text of the failed assertion, so renaming a variable in such a check
 * means changing its pattern here too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "Utils/Core/ByteArray.h"
#include "TestSupport/Fatal.h"

using Utils::ByteArray;

namespace {

const unsigned char g_bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};

// Copies the content out for comparison. The const reference selects the reading Data(), which
// does not detach a shared block, so looking at a buffer leaves the sharing under test as it was.
// The early return means that Data() is not called on a null buffer.
std::vector<unsigned char> Bytes(const ByteArray& a)
{
    if (a.IsEmpty()) return {};
    return std::vector<unsigned char>(a.Data(), a.Data() + a.Size());
}

} // namespace

TEST(ByteArray, StatesAndConstructors)
{
    ByteArray null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_TRUE(null.IsEmpty());
    EXPECT_EQ(0u, null.Size());

    ByteArray zero(g_bytes, 0, 0);  // a data object of capacity 0
    EXPECT_FALSE(zero.IsNull());
    EXPECT_TRUE(zero.IsEmpty());
    EXPECT_EQ(0u, zero.Capacity());

    ByteArray reserved(g_bytes, 3, 16);
    EXPECT_EQ(3u, reserved.Size());
    EXPECT_EQ(16u, reserved.Capacity());
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), Bytes(reserved));

    // The capacity is the length of the text, 3 for "abc", with no room for a terminator.
    ByteArray text(std::string("abc"));
    EXPECT_EQ(3u, text.Capacity());
    EXPECT_EQ('b', text[1]);

    const unsigned size = 4;
    // Only the first 4 bytes count as content; the third argument reserves room up to 10. Without
    // it, as in filledExact, the capacity equals the size.
    ByteArray filled(size, 0xAB, 10);
    EXPECT_EQ((std::vector<unsigned char>{0xAB, 0xAB, 0xAB, 0xAB}), Bytes(filled));
    EXPECT_EQ(10u, filled.Capacity());
    ByteArray filledExact(size, 0x00);
    EXPECT_EQ(4u, filledExact.Capacity());

    // Passed as a variable because a literal 0 is also a null pointer constant and would fit the
    // pointer constructor as well.
    const unsigned none = 0;
    ByteArray reservedEmpty(none, 0, 32);  // a buffer that only reserves room
    EXPECT_FALSE(reservedEmpty.IsNull());
    EXPECT_TRUE(reservedEmpty.IsEmpty());
    EXPECT_EQ(32u, reservedEmpty.Capacity());
}

TEST(ByteArray, AppendCapacityRules)
{
    // Zero bytes without resizing to a null buffer: empty, not null, capacity 0.
    ByteArray a;
    a.Append(g_bytes, 0, false);
    EXPECT_FALSE(a.IsNull());
    EXPECT_EQ(0u, a.Capacity());

    // A null buffer gets exactly the appended size.
    ByteArray b;
    b.Append(g_bytes, 3, false);
    EXPECT_EQ(3u, b.Capacity());

    // Growth is exact: no spare room.
    b.Append(g_bytes + 3, 2);
    // The call above leaves out the third argument, whose default permits growth. With false, 3 +
    // 2 = 5 bytes would not fit the capacity of 3 and the process would end.
    EXPECT_EQ(5u, b.Size());
    EXPECT_EQ(5u, b.Capacity());
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4, 5}), Bytes(b));

    // Room reserved by the constructor is used without reallocating.
    ByteArray c(g_bytes, 2, 8);
    // c is the only holder of its block, so the writable Data() does not copy and the address can
    // be compared afterwards. The 2 + 6 bytes fill the capacity of 8 exactly.
    const unsigned char* before = c.Data();
    c.Append(g_bytes + 2, 6, false);
    EXPECT_EQ(before, c.Data());
    EXPECT_EQ(8u, c.Capacity());
    EXPECT_EQ(Bytes(ByteArray(g_bytes, 8)), Bytes(c));

    // Appending another buffer, and a buffer to itself.
    ByteArray d(g_bytes, 2);
    d.Append(ByteArray(g_bytes + 2, 1));
    // The source lies in the block that growth replaces, so its 3 bytes must stay readable until
    // they have been copied twice into the new one.
    d.Append(d);
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 1, 2, 3}), Bytes(d));
    ByteArray e(g_bytes, 3, 6);
    // 3 + 3 = 6 just fits the reserved room, so growth can be forbidden and the source and the
    // target share one block.
    e.Append(e, false);  // in place
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 1, 2, 3}), Bytes(e));
}

TEST(ByteArray, CopyOnWrite)
{
    ByteArray first(g_bytes, 4, 6);
    ByteArray second(first);
    // Data() on a non-const buffer is the writable form and would detach the shared block merely
    // by being called, hence the const references.
    const ByteArray& cfirst = first;
    const ByteArray& csecond = second;
    EXPECT_EQ(cfirst.Data(), csecond.Data());  // shared: reading does not copy

    second.Data()[0] = 9;  // writable access detaches
    EXPECT_EQ(1, first[0]);
    EXPECT_EQ(9, second[0]);
    EXPECT_EQ(6u, second.Capacity());  // the copy keeps the capacity

    // Every change leaves the other holder's bytes, size and capacity alone.
    using Change = void (*)(ByteArray&);
    // Each change meets 4 shared bytes with a capacity of 6. Adding 1 byte would fit in place,
    // adding 5 makes 9 and has to grow, and Fill(6) uses the whole capacity, so both the roads
    // with and without growth must detach first.
    const Change changes[] = {
        [](ByteArray& a) { a.Append(g_bytes, 1, false); },
        [](ByteArray& a) { a.Append(g_bytes, 5); },
        [](ByteArray& a) { a.Resize(1); },
        [](ByteArray& a) { a.Fill(6, 0xEE); },
        [](ByteArray& a) { a.CutFromBegin(2); },
        [](ByteArray& a) { a.Data()[3] = 0; },
    };
    for (Change change : changes) {
        ByteArray original(g_bytes, 4, 6);
        ByteArray copy = original;
        change(copy);
        EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4}), Bytes(original));
        EXPECT_EQ(6u, original.Capacity());
    }
}

TEST(ByteArray, CopiesCrossThreads)
{
    ByteArray source(g_bytes, 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Every thread owns one copy and makes another in each round, so all four count references
        // on the same block at once. The write must detach, since other holders remain.
        threads.emplace_back([source, t] {
            for (int i = 0; i < 1000; ++i) {
                ByteArray mine = source;
                mine.Data()[0] = (unsigned char)t;
                // A failed ASSERT returns from this lambda only: it ends the thread's loop, not
                // the test.
                ASSERT_EQ(t, mine[0]);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, source[0]);
}

TEST(ByteArray, WriteInPlaceAfterOtherThreadReleases)
{
    // The reader's last use of the bytes must happen before the writer, which sees
    // itself the only holder, changes them in place. The flag is relaxed on purpose:
    // only the reference count orders the two (the sanitizer run checks it).
    ByteArray mine(g_bytes, 8);
    const unsigned char* before = static_cast<const ByteArray&>(mine).Data();
    std::atomic<bool> released{false};
    unsigned sum = 0;
    std::thread reader([copy = mine, &released, &sum]() mutable {
        for (unsigned i = 0; i < copy.Size(); ++i) sum += copy[i];
        // Gives up the reference while the thread is still running, instead of when the closure is
        // destroyed. The lambda is mutable to allow this.
        copy = ByteArray();
        released.store(true, std::memory_order_relaxed);
    });
    while (!released.load(std::memory_order_relaxed)) std::this_thread::yield();
    mine.Data()[0] = 42;
    reader.join();
    EXPECT_EQ(before, static_cast<const ByteArray&>(mine).Data());  // not copied
    // 1 + 2 + ... + 8 = 36. Had the reader seen the 42 in place of the 1, the sum would be 77.
    EXPECT_EQ(36u, sum);
}

TEST(ByteArray, ResizeAndFillKeepCapacity)
{
    ByteArray a(g_bytes, 4);
    // Shrinking changes the size alone. The capacity stays 4 and is the limit for Resize, which
    // does not grow the block.
    a.Resize(2);
    EXPECT_EQ(2u, a.Size());
    a.Resize(4);  // bytes that reappear kept their values
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4}), Bytes(a));

    // Fill sets the size as well as the bytes, here from 4 down to 3.
    a.Fill(3, 7);
    EXPECT_EQ((std::vector<unsigned char>{7, 7, 7}), Bytes(a));
    EXPECT_EQ(4u, a.Capacity());
    a.Fill(0, 7);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_FALSE(a.IsNull());
}

TEST(ByteArray, CutFromBegin)
{
    struct Case { unsigned cut; std::vector<unsigned char> head, rest; };
    // The cut bytes come back as a buffer of their own with no spare room, while the source keeps
    // its capacity and its rest starts at index 0. Cutting 2 of 5 gives {1, 2} with capacity 2 and
    // leaves {3, 4, 5}. A cut of 0 still returns a buffer that is empty but not null.
    const Case cases[] = {
        {0, {}, {1, 2, 3, 4, 5}},
        {2, {1, 2}, {3, 4, 5}},
        {5, {1, 2, 3, 4, 5}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        ByteArray a(g_bytes, 5, 12);
        ByteArray head = a.CutFromBegin(c.cut);
        EXPECT_FALSE(head.IsNull());
        EXPECT_EQ(c.cut, head.Capacity());
        EXPECT_EQ(c.head, Bytes(head));
        EXPECT_EQ(c.rest, Bytes(a));
        EXPECT_EQ(12u, a.Capacity());
    }

    // A shared buffer: the other holder keeps all its bytes.
    ByteArray a(g_bytes, 5);
    ByteArray other = a;
    EXPECT_EQ((std::vector<unsigned char>{1, 2}), Bytes(a.CutFromBegin(2)));
    EXPECT_EQ((std::vector<unsigned char>{3, 4, 5}), Bytes(a));
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4, 5}), Bytes(other));
}

TEST(ByteArray, DumpText)
{
    const unsigned char raw[] = {0x0A, 0xFF, 0x3C, 0x00};
    ByteArray a(raw, 4);
    struct Case { unsigned maxBytes, offset; const char* text; };
    // A maxBytes of 0 means no limit. The mark "(...)" appears only if bytes are left over: a
    // limit of 4 shows all 4 without it, a limit of 2 adds it. An offset equal to the size gives
    // an empty text; one beyond the size is fatal.
    const Case cases[] = {
        {0, 0, "0a ff 3c 00"},
        {4, 0, "0a ff 3c 00"},
        {2, 0, "0a ff (...)"},
        {0, 1, "ff 3c 00"},
        {1, 2, "3c (...)"},
        {0, 4, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, a.ToString(c.maxBytes, c.offset)) << c.maxBytes << "/" << c.offset;
    EXPECT_EQ("", ByteArray().ToString(0, 7));  // null: empty, whatever the offset
    EXPECT_EQ("", ByteArray(raw, 0, 4).ToString());
}

TEST(ByteArray, Equality)
{
    // Only the content is compared: null equals empty, and a different capacity makes no
    // difference.
    EXPECT_TRUE(ByteArray() == ByteArray(g_bytes, 0, 4));
    EXPECT_TRUE(ByteArray(g_bytes, 3) == ByteArray(g_bytes, 3, 9));
    EXPECT_FALSE(ByteArray(g_bytes, 3) == ByteArray(g_bytes, 2));
    EXPECT_FALSE(ByteArray(g_bytes, 3) == ByteArray(g_bytes + 1, 3));
}

TEST(ByteArrayDeathTest, Misuse)
{
    const unsigned three = 3;
    EXPECT_EXIT(ByteArray(g_bytes, 4, 2), testing::ExitedWithCode(3), ::TestSupport::FatalText("capacity >= size"));
    EXPECT_EXIT(ByteArray(three, 0, 2), testing::ExitedWithCode(3), ::TestSupport::FatalText("capacity >= size"));
    EXPECT_EXIT((void)ByteArray(std::string()), testing::ExitedWithCode(3), ::TestSupport::FatalText("!s.empty\\(\\)"));
    // The pointer is checked even for a length of 0, when no byte would be read.
    EXPECT_EXIT(ByteArray(nullptr, 0, 0), testing::ExitedWithCode(3), ::TestSupport::FatalText("p != NULL"));
    EXPECT_EXIT(ByteArray().Append(nullptr, 0), testing::ExitedWithCode(3), ::TestSupport::FatalText("p != NULL"));
    EXPECT_EXIT(ByteArray(g_bytes, 3).Append(g_bytes, 1, false), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("\\( ba.m_size \\+ size \\) <= ba.m_capacity"));
    EXPECT_EXIT(ByteArray(g_bytes, 3)[3], testing::ExitedWithCode(3), ::TestSupport::FatalText("IsValidIndex\\( index \\)"));
    EXPECT_EXIT(ByteArray()[0], testing::ExitedWithCode(3), ::TestSupport::FatalText("!IsNull\\(\\)"));
    // A null buffer refuses these calls even for a size of 0, unlike Append, which creates the
    // block.
    EXPECT_EXIT(ByteArray().Resize(0), testing::ExitedWithCode(3), ::TestSupport::FatalText("!IsNull\\(\\)"));
    EXPECT_EXIT(ByteArray().Fill(0, 0), testing::ExitedWithCode(3), ::TestSupport::FatalText("!IsNull\\(\\)"));
    EXPECT_EXIT(ByteArray().CutFromBegin(0), testing::ExitedWithCode(3), ::TestSupport::FatalText("!IsNull\\(\\)"));
    EXPECT_EXIT(ByteArray().Data(), testing::ExitedWithCode(3), ::TestSupport::FatalText("!IsNull\\(\\)"));
    EXPECT_EXIT(ByteArray(g_bytes, 3).Resize(4), testing::ExitedWithCode(3), ::TestSupport::FatalText("size <= ba.m_capacity"));
    EXPECT_EXIT(ByteArray(g_bytes, 3).Fill(4, 0), testing::ExitedWithCode(3), ::TestSupport::FatalText("size <= ba.m_capacity"));
    EXPECT_EXIT(ByteArray(g_bytes, 3).CutFromBegin(4), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("size <= m_data.Get\\(\\).m_size"));
    EXPECT_EXIT(ByteArray(g_bytes, 3).ToString(0, 4), testing::ExitedWithCode(3), ::TestSupport::FatalText("offset <= Size\\(\\)"));
    EXPECT_EXIT(ByteArray().Append(ByteArray()), testing::ExitedWithCode(3), ::TestSupport::FatalText("!ba.IsNull\\(\\)"));
}

TEST(ByteArrayDeathTest, HugeLengthDoesNotWrap)
{
    // A length from a peer's header: m_size + size would wrap to a small number and
    // pass the capacity check; the overflow check must stop it first, with or without
    // resizing allowed.
    for (bool allowResize : {false, true}) {
        // With 32-bit unsigned, 8 + (UINT_MAX - 3) wraps to 4, and 4 <= 64 would pass as if it
        // fitted. The expected check subtracts from the maximum instead, which cannot wrap.
        EXPECT_EXIT({
            ByteArray a(g_bytes, 8, 64);
            a.Append(g_bytes, UINT_MAX - 3, allowResize);
        }, testing::ExitedWithCode(3), ::TestSupport::FatalText("size <= MaxSize - cur.m_size"));
    }
}
