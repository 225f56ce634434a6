// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
#include "interp_test.h"

#include <cerrno>
#include <string>

namespace {

// The value under key in a dictionary of return options, or null.
Tcl_Obj *OptionValue(Tcl_Obj *options, const char *key) {
    // The key starts with a count of zero, so this reference and the release below free it once
    // the lookup is done. The value is borrowed from options and dies with it, so callers must
    // copy what they need before they release the dictionary. A missing key, or options that are
    // no dictionary, gives null.
    Tcl_Obj *keyObj = Tcl_NewStringObj(key, -1);
    Tcl_IncrRefCount(keyObj);
    Tcl_Obj *value = nullptr;
    Tcl_DictObjGet(nullptr, options, keyObj, &value);
    Tcl_DecrRefCount(keyObj);
    return value;
}

// A binary temporary file carrying a transformation whose operation
// ::failing names raises {TAVOTEST op} "op failed"; it passes data
// unchanged otherwise. The C calls below drive it as an application
// embedding Tcl would.
class FailureTest : public InterpTest {
protected:
    // The layer looks at ::failing each time it is called, so a test can turn a failure on and off
    // after stacking. The third argument of error becomes the -errorcode that TakeCause reads
    // back.
    void SetUp() override {
        InterpTest::SetUp();
        Eval(R"(
            set failing none
            proc layer {op data} {
                if {$op eq $::failing} {
                    error "$op failed" {} [list TAVOTEST $op]
                }
                switch -- $op { write - read { return $data } }
            }
            # The content goes in through another channel: Tcl 9.0.1 loses
            # a buffer of a channel that wrote before a layer was stacked
            # on it, which the leak checks would lay at these tests' door.
            close [file tempfile ::path]
            set g [open $::path wb]
            puts -nonewline $g "0123456789"
            close $g
            set f [open $::path r+]
            fconfigure $f -translation binary
            transform $f -command layer
        )");
        chan_ = Tcl_GetChannel(interp_, Value("set f").c_str(), nullptr);
        ASSERT_NE(chan_, nullptr);
    }

    // Closing runs the layer's flush, so the failure is turned off first. A test that closes the
    // channel itself sets chan_ to null, which keeps the freed channel from being used here.
    void TearDown() override {
        if (chan_ != nullptr) {
            Tcl_SetVar(interp_, "failing", "none", 0);
            Tcl_UnregisterChannel(interp_, chan_);
        }
        Eval("file delete $path");
        InterpTest::TearDown();
    }

    void Fail(const char *op) { Tcl_SetVar(interp_, "failing", op, 0); }

    // Gives the record of the topmost layer, so the cast holds as long as that layer is a
    // transformation. After a second transform on the channel this would be the new layer's
    // record, not that of the failing one.
    TransformControl *Record() {
        return static_cast<TransformControl *>(
                Tcl_GetChannelInstanceData(Tcl_GetTopChannel(chan_)));
    }

    // What the channel holds for a C caller who asks: the message and the
    // error code of the cause, or "none".
    std::string TakeCause() {
        // Tcl_GetChannelError clears the cause in the channel and hands its reference to the
        // caller, hence the release at the end. A second call right after the first therefore
        // gives "none".
        Tcl_Obj *cause = nullptr;
        Tcl_GetChannelError(chan_, &cause);
        if (cause == nullptr) {
            return "none";
        }
        Tcl_Size n;
        Tcl_Obj **words;
        std::string text;
        // A cause is a list of option and value pairs followed by the message, so its length is
        // odd: with -code 1 -errorcode {TAVOTEST write} {write failed}, n is 5, the first four
        // words are the options and words[4] is the message. An even length leaves the text empty,
        // which matches no expectation.
        if (Tcl_ListObjGetElements(nullptr, cause, &n, &words) == TCL_OK && n % 2 == 1) {
            // A separate list, so that its conversion to a dictionary leaves alone the list inside
            // cause, to which words still points.
            Tcl_Obj *options = Tcl_NewListObj(n - 1, words);
            Tcl_IncrRefCount(options);
            Tcl_Obj *code = OptionValue(options, "-errorcode");
            text = std::string(Tcl_GetString(words[n - 1])) + " / "
                   + (code != nullptr ? Tcl_GetString(code) : "no -errorcode");
            Tcl_DecrRefCount(options);
        }
        Tcl_DecrRefCount(cause);
        return text;
    }

    Tcl_Channel chan_ = nullptr;
};

// Calls the operations directly, with no host buffering between, so the result and the error code
// are the layer's own. Taking the cause after each step keeps it from being mistaken for that of
// the next, as does setting err back to 0.
TEST_F(FailureTest, OperationsGiveEinvalForAFailingScript) {
    TransformControl *ctrl = Record();
    int err = 0;

    Fail("write");
    EXPECT_EQ(TransformOutput(ctrl, "abc", 3, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(TakeCause(), "write failed / TAVOTEST write");

    char buf[16];
    err = 0;
    Fail("read");
    EXPECT_EQ(TransformInput(ctrl, buf, sizeof buf, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(TakeCause(), "read failed / TAVOTEST read");

    // A seek has to flush the write side before it moves, so a failing "flush/write" makes the
    // seek itself fail.
    err = 0;
    Fail("flush/write");
    EXPECT_EQ(TransformWideSeek(ctrl, 4, SEEK_SET, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(TakeCause(), "flush/write failed / TAVOTEST flush/write");
}

TEST_F(FailureTest, CCallersSeeEinvalThroughTheHost) {
    Fail("write");
    // Three bytes fit in the host's buffer, so the write succeeds without calling the script; the
    // failure appears at the flush.
    ASSERT_EQ(Tcl_Write(chan_, "abc", 3), 3);  // buffered
    EXPECT_EQ(Tcl_Flush(chan_), TCL_ERROR);
    EXPECT_EQ(Tcl_GetErrno(), EINVAL);
    EXPECT_EQ(TakeCause(), "write failed / TAVOTEST write");

    Fail("read");
    char buf[4];
    EXPECT_EQ(Tcl_Read(chan_, buf, sizeof buf), -1);
    EXPECT_EQ(Tcl_GetErrno(), EINVAL);
    EXPECT_EQ(TakeCause(), "read failed / TAVOTEST read");

    Fail("flush/write");
    EXPECT_EQ(Tcl_Seek(chan_, 2, SEEK_SET), -1);
    EXPECT_EQ(Tcl_GetErrno(), EINVAL);
    EXPECT_EQ(TakeCause(), "flush/write failed / TAVOTEST flush/write");
}

TEST_F(FailureTest, TheLowerLayersCauseReachesTheCaller) {
    // The failing layer under one that passes data: its cause is the one
    // the channel holds, and a C caller still sees EINVAL.
    Eval("transform $f -command {apply {{op data} {"
         "    switch -- $op { write - read { return $data } }"
         "}}}");
    // Affects the lower layer alone, since the lambda on top does not look at ::failing. The bytes
    // pass the top unchanged and fail one level down.
    Fail("write");
    ASSERT_EQ(Tcl_Write(chan_, "abc", 3), 3);
    EXPECT_EQ(Tcl_Flush(chan_), TCL_ERROR);
    EXPECT_EQ(Tcl_GetErrno(), EINVAL);
    EXPECT_EQ(TakeCause(), "write failed / TAVOTEST write");
}

// With the read end closed, the script succeeds but the write to the pipe fails. Tcl ignores
// SIGPIPE, so this arrives as EPIPE, and with no script error there is no cause to leave in the
// channel.
TEST_F(FailureTest, AFailedWriteBelowHasNoCause) {
    Eval("lassign [chan pipe] r w; close $r; transform $w -command layer");
    Tcl_Channel pipe = Tcl_GetChannel(interp_, Value("set w").c_str(), nullptr);
    auto *ctrl = static_cast<TransformControl *>(
            Tcl_GetChannelInstanceData(Tcl_GetTopChannel(pipe)));
    int err = 0;
    EXPECT_EQ(TransformOutput(ctrl, "abc", 3, &err), -1);
    EXPECT_EQ(err, EPIPE);
    Tcl_Obj *cause = nullptr;
    Tcl_GetChannelError(pipe, &cause);
    EXPECT_EQ(cause, nullptr);
    // The close may report the broken pipe again, which is of no interest here.
    Eval("catch {close $w}");
}

TEST_F(FailureTest, ACauseNoCallerTookIsNotBlamedLater) {
    Fail("write");
    ASSERT_EQ(Tcl_Write(chan_, "abc", 3), 3);
    ASSERT_EQ(Tcl_Flush(chan_), TCL_ERROR);
    // The caller ignores the cause; the next operations succeed, and so
    // does the close.
    Fail("none");
    char buf[4];
    // The seek back to the start makes the outcome independent of where the failed write left the
    // position; the file's ten bytes then fill the buffer of four.
    EXPECT_EQ(Tcl_Seek(chan_, 0, SEEK_SET), 0);
    EXPECT_EQ(Tcl_Read(chan_, buf, sizeof buf), 4);
    EXPECT_EQ(TakeCause(), "none");
    EXPECT_EQ(Tcl_UnregisterChannel(interp_, chan_), TCL_OK) << Tcl_GetStringResult(interp_);
    chan_ = nullptr;
}

// The reference taken here keeps the command prefix readable after the close. It is counted in
// held, so held - 1 means that the layer gave back its one reference even though the close failed.
TEST_F(FailureTest, CloseFailsWithTheTailAfterReleasingEverything) {
    Tcl_Obj *prefix = Record()->command;
    Tcl_IncrRefCount(prefix);
    int held = prefix->refCount;
    Fail("flush/write");
    EXPECT_EQ(Tcl_UnregisterChannel(interp_, chan_), TCL_ERROR);
    chan_ = nullptr;
    EXPECT_STREQ(Tcl_GetStringResult(interp_), "flush/write failed");
    // The variable f still holds the channel's name, which the interpreter must no longer know.
    EXPECT_EQ(Value("lsearch [chan names] $f"), "-1");
    EXPECT_EQ(prefix->refCount, held - 1);
    Tcl_DecrRefCount(prefix);
}

// Any code other than TCL_OK becomes an error with EINVAL and -code 1. A result is kept as the
// message, as "odd" is for code 7; an empty one is replaced by a text naming the code, as for
// TCL_BREAK, which is 3.
TEST_F(FailureTest, ScriptFailureNamesOtherCodesAndTheOperation) {
    struct Case {
        int code;
        const char *result;
        const char *message;
    } cases[] = {
        {TCL_ERROR, "boom", "boom"},
        {TCL_BREAK, "", "command returned bad code: 3"},
        {7, "odd", "odd"},
    };
    for (const Case &c : cases) {
        // Clears the options and error trace of the case before, which would otherwise mix into
        // this one.
        Tcl_ResetResult(interp_);
        Tcl_SetObjResult(interp_, Tcl_NewStringObj(c.result, -1));
        Failure failure = ScriptFailure(interp_, c.code, OP_FLUSH_READ);
        ASSERT_TRUE(failure) << c.code;
        EXPECT_EQ(failure.code(), EINVAL);
        Tcl_Size n;
        Tcl_Obj **words;
        // The words belong to the failure's cause and stay valid as long as failure does, that is,
        // to the end of this round.
        ASSERT_EQ(Tcl_ListObjGetElements(nullptr, failure.cause(), &n, &words), TCL_OK);
        EXPECT_STREQ(Tcl_GetString(words[n - 1]), c.message) << c.code;
        Tcl_Obj *options = Tcl_NewListObj(n - 1, words);
        Tcl_IncrRefCount(options);
        Tcl_Obj *code = OptionValue(options, "-code");
        Tcl_Obj *info = OptionValue(options, "-errorinfo");
        EXPECT_STREQ(code != nullptr ? Tcl_GetString(code) : "", "1") << c.code;
        EXPECT_NE(std::string(info != nullptr ? Tcl_GetString(info) : "")
                          .find("(transform operation \"flush/read\")"),
                  std::string::npos) << c.code;
        Tcl_DecrRefCount(options);
    }
    Tcl_ResetResult(interp_);
}

TEST_F(FailureTest, KeepFirstKeepsTheFirstFailure) {
    Failure failure;
    // Merging in an empty failure must not count as the first one.
    failure.KeepFirst(Failure());
    EXPECT_FALSE(failure);
    Tcl_Obj *cause = Tcl_NewStringObj("first", -1);
    failure.KeepFirst(Failure(EPIPE, cause));
    failure.KeepFirst(Failure(EINVAL, Tcl_NewStringObj("second", -1)));
    EXPECT_EQ(failure.code(), EPIPE);
    // Compares pointers: the cause is the very object handed in, not a copy.
    EXPECT_EQ(failure.cause(), cause);
}

// A later operation reports the first of several deferred failures, once,
// and the slot holds the one reference on its cause until then.
TEST_F(FailureTest, DeferredFailureKeepsTheFirstUntilTaken) {
    DeferredFailure slot{0, nullptr};
    DeferFailure(&slot, Failure());
    EXPECT_EQ(slot.code, 0);
    Tcl_Obj *first = Tcl_NewStringObj("first", -1);
    // The test's own reference, which keeps first readable to the end. With the slot's one the
    // count is 2, and the dropped second failure must not change it.
    Tcl_IncrRefCount(first);
    DeferFailure(&slot, Failure(EPIPE, first));
    DeferFailure(&slot, Failure(EINVAL, Tcl_NewStringObj("second", -1)));
    EXPECT_EQ(slot.code, EPIPE);
    EXPECT_EQ(first->refCount, 2);
    {
        // Taking moves the slot's reference into taken, whose end of scope releases it, so the
        // count falls from 2 to 1 after the block. The slot is empty at once, so a second take
        // gives nothing.
        Failure taken = TakeDeferred(&slot);
        EXPECT_EQ(taken.code(), EPIPE);
        EXPECT_EQ(taken.cause(), first);
        EXPECT_EQ(slot.code, 0);
        EXPECT_FALSE(TakeDeferred(&slot));
    }
    EXPECT_EQ(first->refCount, 1);
    Tcl_DecrRefCount(first);
}

}  // namespace
