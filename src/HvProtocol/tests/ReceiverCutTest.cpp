#include <gtest/gtest.h>

#include <vector>

#include "HvProtocol/HvStream.h"
#include "HvProtocol/tests/TestTypes.h"

using namespace HvProtocol;
using namespace HvProtocolTest;

// Cutting packets from a large chunk reads them where they lie: the rest of the chunk
// is never moved forward per packet (that costs the square of the packets per chunk).
// Every piece handed out points into the received chunk itself, in order, and pieces
// that span two chunks come from each chunk in place.
TEST(HvReceiverCut, PiecesAreReadInPlaceFromTheReceivedChunks)
{
    ReqList list;
    PackReceiver rx(1, list);
    const Utils::ByteArray first = Concat({MakePacket(Header(true, 0), ReqInt(1)), MakePacket(Header(true, 0), ReqInt(2)),
                                           MakePacket(Header(true, 0), ReqInt(3))});
    const Utils::ByteArray second = MakePacket(Header(true, 0), ReqInt(4));
    rx.PutData(first);
    rx.PutData(second);

    std::vector<const uint8_t*> where;
    std::vector<unsigned> sizes;
    auto sink = [&](const uint8_t* p, unsigned n) {
        where.push_back(p);
        sizes.push_back(n);
    };
    unsigned cut = 7;  // a cut that leaves a piece of the first chunk at the end
    while (first.Size() % cut == 0) ++cut;
    for (unsigned pos = 0; pos + cut <= first.Size(); pos += cut) {
        rx.PeekBytes(cut, sink);
        ASSERT_EQ(where.back(), first.Data() + pos) << pos;
    }
    const unsigned rest = first.Size() % cut;
    where.clear();
    sizes.clear();
    rx.PeekBytes(rest + 5, sink);
    ASSERT_EQ(2u, where.size());
    EXPECT_EQ(first.Data() + first.Size() - rest, where[0]);
    EXPECT_EQ(rest, sizes[0]);
    EXPECT_EQ(second.Data(), where[1]);
    EXPECT_EQ(5u, sizes[1]);

    // The receiver is still in step: what is left is the fourth packet without its
    // first five bytes.
    EXPECT_EQ(second.Size() - 5, rx.BufferedBytes());
}
