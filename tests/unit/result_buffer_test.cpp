#include <gtest/gtest.h>
#include "tavoInt.h"

TEST(ResultBuffer, FirstAppendAllocatesLengthPlusIncrement) {
    ResultBuffer r;
    ResultBufferInit(&r);
    unsigned char data[100] = {};
    ASSERT_TRUE(ResultBufferAppend(&r, data, 100));
    EXPECT_EQ(r.allocated, 612);
    ResultBufferClear(&r);
}
