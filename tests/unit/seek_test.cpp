// The seek operation with a long offset, as a C caller that asks the
// channel type for its seekProc reaches it. Tcl 8.6 itself seeks and
// tells through wideSeekProc alone; a type without seekProc is not
// seekable there.
#include "interp_test.h"

#include <cerrno>
#include <climits>

namespace {

// A transformation on a binary temporary file of ten bytes, open both
// ways; ::ops records the operations it is sent.
class SeekTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        Eval(R"(
            set ops {}
            set f [file tempfile ::path]
            fconfigure $f -translation binary
            puts -nonewline $f 0123456789
            flush $f
            transform $f -command {apply {{op data} {
                lappend ::ops $op
                if {$op in {read write}} { return $data }
            }}}
        )");
        Tcl_Channel chan = Tcl_GetChannel(interp_, Value("set f").c_str(), nullptr);
        ASSERT_NE(chan, nullptr);
        ctrl_ = static_cast<TransformControl *>(
                Tcl_GetChannelInstanceData(Tcl_GetTopChannel(chan)));
    }
    void TearDown() override {
        Eval("close $f; file delete $path");
        InterpTest::TearDown();
    }

    TransformControl *ctrl_ = nullptr;
};

TEST_F(SeekTest, LongSeekMovesAsTheWideOneDoes) {
    struct Case {
        long offset;
        int mode;
        int expected;
    } cases[] = {
        {3, SEEK_SET, 3}, {2, SEEK_CUR, 5}, {-1, SEEK_END, 9}, {-4, SEEK_CUR, 5},
    };
    for (const Case &c : cases) {
        Eval("set ops {}");
        int err = -1;
        EXPECT_EQ(TransformSeek(ctrl_, c.offset, c.mode, &err), c.expected) << c.offset;
        EXPECT_EQ(err, 0) << c.offset;
        EXPECT_EQ(Value("set ops"), "flush/write clear_read") << c.offset;
    }
}

// Positions are ints there: one past INT_MAX fails with EOVERFLOW, also
// for a tell, while an offset past it that lands within reach is taken
// whole.
TEST_F(SeekTest, LongSeekBeyondAnIntFailsWithOverflow) {
    if (sizeof(long) < 8) {
        GTEST_SKIP() << "this host's long is an int: no offset passes 2 GiB";
    }
    constexpr long kFar = 3L << 30;
    int err = 0;
    ASSERT_EQ(TransformWideSeek(ctrl_, kFar, SEEK_SET, &err), kFar);
    EXPECT_EQ(TransformSeek(ctrl_, 0, SEEK_CUR, &err), -1);
    EXPECT_EQ(err, EOVERFLOW);
    err = -1;
    EXPECT_EQ(TransformSeek(ctrl_, 5 - kFar, SEEK_CUR, &err), 5);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(TransformSeek(ctrl_, kFar, SEEK_SET, &err), -1);
    EXPECT_EQ(err, EOVERFLOW);
    EXPECT_EQ(TransformSeek(ctrl_, INT_MAX, SEEK_SET, &err), INT_MAX);
    EXPECT_EQ(err, 0);
}

}  // namespace
