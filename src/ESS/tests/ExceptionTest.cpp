#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "ESS/Exception.h"

TEST(EssSkeleton, ThrowCarriesMessageAndType)
{
    try {
        ESS_THROW_MSG(ESS::Exception, L"boom");
        FAIL();
    } catch (const ESS::Exception& e) {
        std::string w = e.what();
        EXPECT_EQ(0u, w.find("Exception \n>>>\nboom\n<<<\nESS::Exception in thread "));
    }
}

TEST(EssSkeletonDeathTest, AssertionExitsWithCode3)
{
    EXPECT_EXIT(ESS_ASSERT(1 == 2), testing::ExitedWithCode(3), "Aborted! .*\n.*1 == 2");
}
