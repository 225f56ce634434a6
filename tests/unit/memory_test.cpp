// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// What a transformation keeps between operations, seen from the record of a
// real stacked layer.
#include "interp_test.h"

#include <string>

namespace {

// A readable transformation on a file of raw bytes that passes one raw byte
// per "read" and answers each with the next of ::results.
class LayerMemoryTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        Eval(R"(
            set results {}
            proc layer {op data} {
                switch -- $op {
                    query/maxRead { return 1 }
                    read {
                        set ::results [lassign $::results next]
                        return $next
                    }
                    write { return $data }
                }
                return
            }
            # Written through another channel, as in failure_test.cpp.
            close [file tempfile path]
            set g [open $path wb]
            puts -nonewline $g [string repeat . 100]
            close $g
            set f [open $path r+]
            fconfigure $f -translation binary
            transform $f -command layer
        )");
        Tcl_Channel chan = Tcl_GetChannel(interp_, Value("set f").c_str(), nullptr);
        ASSERT_NE(chan, nullptr);
        Tcl_Channel top = Tcl_GetTopChannel(chan);
        ASSERT_EQ(Tcl_GetChannelType(top), &transformChannelType);
        ctrl_ = static_cast<TransformControl *>(Tcl_GetChannelInstanceData(top));
    }
    void TearDown() override {
        Eval("close $f; file delete $path");
        InterpTest::TearDown();
    }

    // Queues a "read" result of n copies of c.
    void Result(int n, char c) {
        Eval("lappend results [string repeat " + std::string(1, c) + " " + std::to_string(n)
             + "]");
    }
    // Reads n bytes; true when they are all c.
    bool ReadAll(int n, char c) {
        return Value("string equal [read $f " + std::to_string(n) + "] [string repeat "
                     + std::string(1, c) + " " + std::to_string(n) + "]")
                == "1";
    }

    TransformControl *ctrl_ = nullptr;
};

// Of each result the reader's buffer takes one byte at once, as many as
// the read limit let in; the rest waits in the layer until read out.
TEST_F(LayerMemoryTest, WaitingInputIsSizedByItselfAndLargeStorageGoesOnceRead) {
    constexpr int kPlaced = 1;
    Result(40000, 'a');
    ASSERT_TRUE(ReadAll(40000, 'a'));
    EXPECT_EQ(ResultBufferLength(&ctrl_->result), 0);
    EXPECT_EQ(ctrl_->result.allocated, 40000 - kPlaced + 512);  // small: kept

    // The storage kept from the first result does not add to the second.
    Result(60000, 'b');
    ASSERT_TRUE(ReadAll(1, 'b'));
    EXPECT_EQ(ResultBufferLength(&ctrl_->result), 60000 - kPlaced);
    EXPECT_EQ(ctrl_->result.allocated, 60000 - kPlaced + 512);
    ASSERT_TRUE(ReadAll(59999, 'b'));

    Result(300000, 'c');
    ASSERT_TRUE(ReadAll(1, 'c'));
    EXPECT_EQ(ctrl_->result.allocated, 300000 - kPlaced + 512);
    ASSERT_TRUE(ReadAll(299999, 'c'));
    EXPECT_EQ(ResultBufferLength(&ctrl_->result), 0);
    EXPECT_EQ(ctrl_->result.buf, nullptr);  // large: given back
    EXPECT_EQ(ctrl_->result.allocated, 0);
}

// Between operations a layer holds no data word: the one its callbacks got
// goes back to the interpreter, whose other layers take it up.
TEST_F(LayerMemoryTest, IdleLayerHoldsNoDataWordAndLayersShareTheInterpretersWords) {
    Result(3, 'a');
    Eval("puts -nonewline $f hello; flush $f");
    EXPECT_EQ(ctrl_->spareData, nullptr);
    ASSERT_TRUE(ReadAll(3, 'a'));
    EXPECT_EQ(ctrl_->spareData, nullptr);
    ASSERT_EQ(ctrl_->words, InterpWordsFor(interp_));
    EXPECT_EQ(ctrl_->words->spareCount, 1);

    Eval("set g [file tempfile path2]; transform $g -command layer");
    Tcl_Channel other = Tcl_GetTopChannel(Tcl_GetChannel(interp_, Value("set g").c_str(), nullptr));
    auto *second = static_cast<TransformControl *>(Tcl_GetChannelInstanceData(other));
    EXPECT_EQ(second->words, ctrl_->words);
    Tcl_Obj *spare = ctrl_->words->spares[0];
    Eval("puts -nonewline $g abc; flush $g");
    EXPECT_EQ(ctrl_->words->spareCount, 1);
    EXPECT_EQ(ctrl_->words->spares[0], spare);  // refilled, not made anew
    Eval("close $g; file delete $path2");
}

// A data word beyond the largest kept is made for its call and goes with
// it; the interpreter's spares stay as they were.
TEST_F(LayerMemoryTest, DataWordTooLargeToKeepIsMadeForItsCallAlone) {
    Eval("puts -nonewline $f hello; flush $f");
    ASSERT_EQ(ctrl_->words->spareCount, 1);
    Tcl_Obj *spare = ctrl_->words->spares[0];
    Eval("proc layer {op data} { set ::length [string length $data]; return }");
    std::string data(DATA_WORD_KEEP + 1, 'x');
    ASSERT_EQ(InvokeCallback(ctrl_, OP_WRITE, reinterpret_cast<const unsigned char *>(data.data()),
                             DATA_WORD_KEEP + 1, RESULT_DISCARD, false),
              TCL_OK);
    EXPECT_EQ(Value("set length"), std::to_string(DATA_WORD_KEEP + 1));
    EXPECT_EQ(ctrl_->spareData, nullptr);
    ASSERT_EQ(ctrl_->words->spareCount, 1);
    EXPECT_EQ(ctrl_->words->spares[0], spare);
}

// Output that a non-blocking pipe does not take waits in the layer; its
// storage, too, is sized by what waits, not by what an earlier wait left.
TEST(PendingMemoryTest, WaitingOutputIsSizedByItself) {
    Tcl_Interp *interp = Tcl_CreateInterp();
    ASSERT_EQ(Tavo_Init(interp), TCL_OK);
    ASSERT_EQ(Tcl_Eval(interp, R"(
        proc grow {op data} {
            if {$op eq "write"} { return [string repeat x [expr {100000 * [incr ::writes]}]] }
            return
        }
        lassign [chan pipe] r w
        fconfigure $r -translation binary -blocking 0
        fconfigure $w -translation binary -blocking 0
        transform $w -command grow
        puts -nonewline $w a
        flush $w
        set w
    )"), TCL_OK) << Tcl_GetStringResult(interp);
    Tcl_Channel top = Tcl_GetTopChannel(Tcl_GetChannel(interp, Tcl_GetStringResult(interp), nullptr));
    auto *ctrl = static_cast<TransformControl *>(Tcl_GetChannelInstanceData(top));
    Tcl_Size first = ResultBufferLength(&ctrl->pending);
    ASSERT_GT(first, 0);
    EXPECT_EQ(ctrl->pending.allocated, first + 512);

    // Once the reader has emptied the pipe, the host's background flush
    // sends what waited; the next write, its own result as far as the
    // pipe takes it.
    ASSERT_EQ(Tcl_Eval(interp, "string length [read $r]; update"), TCL_OK);
    ASSERT_EQ(Tcl_Eval(interp, "puts -nonewline $w b; flush $w"), TCL_OK)
            << Tcl_GetStringResult(interp);
    Tcl_Size second = ResultBufferLength(&ctrl->pending);
    ASSERT_GT(second, first);
    EXPECT_EQ(ctrl->pending.allocated, second + 512);

    // The close goes on in the background while the reader reads. (With
    // the reader gone, Tcl 9.0.1 spins in that background flush, even
    // for a plain pipe.)
    ASSERT_EQ(Tcl_Eval(interp, R"(
        close $w
        while {![eof $r]} {
            read $r
            update
        }
        close $r
    )"), TCL_OK) << Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
}

}  // namespace
