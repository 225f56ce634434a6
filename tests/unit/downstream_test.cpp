// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// Writing below, as the level below sees it.
#include "interp_test.h"

#include <cstdlib>
#include <memory>

namespace {

class DownstreamTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        Eval(R"(
            set f [open /dev/null w]
            fconfigure $f -translation binary
            transform $f -command {apply {{op data} {}}}
        )");
        ctrl_ = TopRecord("f");
        ASSERT_NE(ctrl_, nullptr);
    }
    void TearDown() override {
        Eval("close $f");
        InterpTest::TearDown();
    }

    TransformControl *ctrl_ = nullptr;
};

// The host cuts a longer write to the int count of the driver's output
// operation: a block past 2 GiB goes below in pieces it takes whole.
TEST_F(DownstreamTest, BlockLargerThanTheDriversCountGoesBelowWhole) {
    if (TCL_SIZE_MAX <= INT_MAX) {
        GTEST_SKIP() << "this host's lengths are ints: no block passes 2 GiB";
    }
    if (std::getenv("TAVO_VALGRIND") != nullptr) {
        GTEST_SKIP() << "valgrind would fill 2.5 GiB and shadow them";
    }
    constexpr Tcl_Size kLength = (Tcl_Size{5} << 29) + 7;  // 2.5 GiB and a bit
    // Zero pages never touched: /dev/null reads none of them.
    std::unique_ptr<unsigned char, decltype(&std::free)> block(
            static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(kLength), 1)),
            &std::free);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(WriteBelow(ctrl_, block.get(), kLength), 0);
    EXPECT_EQ(ResultBufferLength(&ctrl_->pending), 0);
}

}  // namespace
