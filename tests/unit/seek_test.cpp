// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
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
        // The content goes in through another channel, as in
        // failure_test.cpp: Tcl 9.0.1 loses a buffer of a channel that
        // wrote before a layer was stacked on it.
        Eval(R"(
            set ops {}
            close [file tempfile ::path]
            set g [open $::path wb]
            puts -nonewline $g 0123456789
            close $g
            set f [open $::path r+]
            fconfigure $f -translation binary
            transform $f -command {apply {{op data} {
                lappend ::ops $op
                if {$op in {read write}} { return $data }
            }}}
        )");
        ctrl_ = TopRecord("f");
        ASSERT_NE(ctrl_, nullptr);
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
