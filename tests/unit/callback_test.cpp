// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
#include "interp_test.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// An interpreter with the package and a recording command prefix:
// ::rec keeps its words in ::calls, its data word in ::data, and returns
// ::reply (or fails with it while ::fail is set).
class CallbackTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        // The variable v and the recorded levels work together: uplevel 1 looks at the frame rec
        // was called from, so ::levels shows whether that frame is the global one. The number in
        // ::fail is the return code itself, so a test can ask for an error or for a break.
        Eval(R"(
            set calls {}
            set reply {}
            set fail 0
            set v global
            proc rec {args} {
                lappend ::calls $args
                set ::data [lindex $args end]
                set ::levels [list [uplevel 1 {info level}] [uplevel 1 {set v}]]
                if {$::fail} { return -code $::fail $::reply }
                return $::reply
            }
        )");
        // The last word holds a space, so a prefix split by list rules gives three words, and rec
        // then sees four arguments: a, {b c}, the operation and the data.
        prefix_ = Tcl_NewStringObj("rec a {b c}", -1);
        Tcl_IncrRefCount(prefix_);
    }

    void TearDown() override {
        // The name is empty unless Stacked() ran. The close has to come while the interpreter
        // still exists, so it precedes the base class's TearDown.
        if (chanName_.size() > 0) {
            Eval("close " + chanName_ + "; file delete $path");
        }
        // Just the record embedded in the fixture is released here; the one from Stacked() is
        // instance data of its channel and goes with the close above.
        if (handMade_) {
            TransformRelease(&record_);
        }
        Tcl_DecrRefCount(prefix_);
        InterpTest::TearDown();
    }

    void SetResult(const char *text) { Tcl_SetObjResult(interp_, Tcl_NewStringObj(text, -1)); }
    std::string Result() const { return Tcl_GetStringResult(interp_); }

    // A record filled as the transform command fills one, stacked nowhere:
    // enough for the dispositions that do not touch a channel.
    TransformControl *HandMade(Tcl_Obj *command) {
        // The channel is null, so a disposition that writes downstream needs Stacked() instead.
        // TearDown releases record_ once, so a test should call this at most once.
        TransformInit(&record_, interp_, nullptr, TCL_READABLE | TCL_WRITABLE, 0, command);
        handMade_ = true;
        return &record_;
    }
    TransformControl *HandMade() { return HandMade(prefix_); }

    // A real transformation with the prefix on a binary temporary file;
    // the record is the instance data of the channel's top level.
    TransformControl *Stacked() {
        // Value yields the result of the last command, which is why the script ends in "set f":
        // that gives the channel name.
        chanName_ = Value("set f [file tempfile ::path]; fconfigure $f -translation binary; set f");
        // The prefix goes in as an object through a variable, so the script needs no quoting of
        // its braces.
        Tcl_SetVar2Ex(interp_, "prefix", nullptr, prefix_, 0);
        // Clearing calls after the stacking keeps whatever was recorded until then out of a test's
        // counts.
        Eval("transform $f -command $prefix; set calls {}");
        // Tcl_GetChannel finds the bottom of a stack, so the transformation has to be reached
        // through the top channel. The type check backs the cast below; it is an EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        Tcl_Channel chan = Tcl_GetChannel(interp_, chanName_.c_str(), nullptr);
        Tcl_Channel top = Tcl_GetTopChannel(chan);
        EXPECT_EQ(Tcl_GetChannelType(top), &transformChannelType);
        return static_cast<TransformControl *>(Tcl_GetChannelInstanceData(top));
    }
    // The bytes of the temporary file, as a reader of the file sees them.
    std::string FileContent() {
        EXPECT_EQ(Tcl_Eval(interp_, "set g [open $path rb]; set d [read $g]; close $g; set d"),
                  TCL_OK);
        // The string is built with an explicit length because the content may hold zero bytes.
        Tcl_Size length = 0;
        unsigned char *bytes = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp_), &length);
        return std::string(reinterpret_cast<char *>(bytes), static_cast<std::size_t>(length));
    }

    // Shorthand for tests that do not care about the operation. The length comes from strlen, so
    // data with a zero byte must go to InvokeCallback directly; null data is passed with length 0.
    int Invoke(TransformControl *ctrl, ResultDisposition disposition, bool preserve,
               const char *data = nullptr) {
        auto *bytes = reinterpret_cast<const unsigned char *>(data);
        int length = data == nullptr ? 0 : static_cast<int>(std::strlen(data));
        return InvokeCallback(ctrl, OP_WRITE, bytes, length, disposition, preserve);
    }

    Tcl_Obj *prefix_ = nullptr;
    TransformControl record_{};
    bool handMade_ = false;
    std::string chanName_;
};

TEST_F(CallbackTest, PassesPrefixWordsThenOperationAndByteArrayData) {
    TransformControl *ctrl = HandMade();
    // The zero byte would cut the data short if it were handled as a C string, and 0xFF would
    // become two bytes if it were recoded as UTF-8.
    const unsigned char data[] = {'x', 0, 0xFF};
    ASSERT_EQ(InvokeCallback(ctrl, OP_QUERY_MAX_READ, data, 3, RESULT_DISCARD, false), TCL_OK);
    EXPECT_EQ(Value("llength [lindex $calls 0]"), "4");
    EXPECT_EQ(Value("lrange [lindex $calls 0] 0 2"), "a {b c} query/maxRead");

    Tcl_Obj *word = Tcl_GetVar2Ex(interp_, "data", nullptr, 0);
    ASSERT_NE(word, nullptr);
    // The type is checked before the bytes are fetched, since Tcl_GetByteArrayFromObj converts a
    // value of another type and would hide the difference.
    EXPECT_EQ(word->typePtr, ByteArrayType());
    Tcl_Size length = 0;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(word, &length);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(std::memcmp(bytes, data, 3), 0);
}

TEST_F(CallbackTest, OperationWithoutDataGetsAnEmptyByteArray) {
    TransformControl *ctrl = HandMade();
    ASSERT_EQ(InvokeCallback(ctrl, OP_FLUSH_READ, nullptr, 0, RESULT_DISCARD, false), TCL_OK);
    EXPECT_EQ(Value("llength [lindex $calls 0]"), "4");
    Tcl_Obj *word = Tcl_GetVar2Ex(interp_, "data", nullptr, 0);
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->typePtr, ByteArrayType());
    // Starting at -1 makes sure that the 0 expected below was stored by the call.
    Tcl_Size length = -1;
    Tcl_GetByteArrayFromObj(word, &length);
    EXPECT_EQ(length, 0);
}

TEST_F(CallbackTest, EvaluatesAtGlobalLevel) {
    TransformControl *ctrl = HandMade();
    // The command lets a script trigger the callback from inside a procedure. The record travels
    // as client data, with no delete procedure because the fixture owns it.
    Tcl_CreateObjCommand(interp_, "invokeHere",
            [](ClientData clientData, Tcl_Interp *, int, Tcl_Obj *const[]) {
                return InvokeCallback(static_cast<TransformControl *>(clientData),
                                      OP_WRITE, nullptr, 0, RESULT_DISCARD, true);
            }, ctrl, nullptr);
    // inner has its own v, so an evaluation in its frame would record "1 local" and not "0
    // global".
    Eval("proc inner {} { set v local; invokeHere }; inner");
    EXPECT_EQ(Value("set levels"), "0 global");
}

TEST_F(CallbackTest, DiscardRoutesNothing) {
    // A real channel is needed here so that a result sent downstream by mistake would show up in
    // the file.
    TransformControl *ctrl = Stacked();
    Eval("set reply junk");
    ASSERT_EQ(Invoke(ctrl, RESULT_DISCARD, false, "abc"), TCL_OK);
    EXPECT_EQ(ResultBufferLength(&ctrl->result), 0);
    EXPECT_EQ(ctrl->maxRead, DEFAULT_MAX_READ);
    EXPECT_EQ(FileContent(), "");
}

TEST_F(CallbackTest, ToBufferAppendsEachResult) {
    TransformControl *ctrl = HandMade();
    Eval("set reply abc");
    ASSERT_EQ(Invoke(ctrl, RESULT_TO_BUFFER, true), TCL_OK);
    Eval("set reply [binary format H* 00ff]");
    ASSERT_EQ(Invoke(ctrl, RESULT_TO_BUFFER, true), TCL_OK);
    // Three bytes of abc and the two bytes 00 ff make 5; the second call adds to the first. The
    // zero byte among them is why memcmp is used.
    ASSERT_EQ(ResultBufferLength(&ctrl->result), 5);
    EXPECT_EQ(std::memcmp(ResultBufferData(&ctrl->result), "abc\0\xff", 5), 0);
}

// U+00E9 fits in one byte and becomes e9. U+20AC does not fit, so its UTF-8 form e2 82 ac is
// taken.
TEST_F(CallbackTest, ToBufferTakesCharactersAsBytesOrUtf8) {
    struct Case {
        const char *script;
        const char *bytes;
        int length;
    } cases[] = {
        {"set reply \\u00e9", "\xe9", 1},
        {"set reply \\u20ac", "\xe2\x82\xac", 3},
        {"set reply 42", "42", 2},
    };
    TransformControl *ctrl = HandMade();
    for (const Case &c : cases) {
        Eval(c.script);
        ASSERT_EQ(Invoke(ctrl, RESULT_TO_BUFFER, true), TCL_OK);
        ASSERT_EQ(ResultBufferLength(&ctrl->result), c.length) << c.script;
        EXPECT_EQ(std::memcmp(ResultBufferData(&ctrl->result), c.bytes,
                              static_cast<std::size_t>(c.length)), 0) << c.script;
        // Results accumulate in the buffer, so without this the second case would find 1 + 3 = 4
        // bytes instead of 3.
        ResultBufferClear(&ctrl->result);
    }
}

// The cases share one record and depend on their order: "abc" keeps the 10 set before it, the
// empty string and "1.5" keep -1, and "0x" keeps 0.
TEST_F(CallbackTest, ReadLimitTakesIntegersAndKeepsTheLimitOtherwise) {
    struct Case {
        const char *reply;
        int expected;
    } cases[] = {
        {"10", 10}, {"abc", 10}, {"-1", -1}, {"", -1}, {"1.5", -1}, {"0", 0}, {"0x", 0},
    };
    TransformControl *ctrl = HandMade();
    for (const Case &c : cases) {
        Tcl_SetVar(interp_, "reply", c.reply, 0);
        // A failed integer conversion can leave a message in the interpreter; the marker shows
        // that none gets through.
        SetResult("before");
        ASSERT_EQ(Invoke(ctrl, RESULT_TO_READ_LIMIT, true), TCL_OK) << c.reply;
        EXPECT_EQ(ctrl->maxRead, c.expected) << c.reply;
        EXPECT_EQ(Result(), "before") << c.reply;
    }
}

TEST_F(CallbackTest, ReadLimitStartsAtTheDefault) {
    TransformControl *ctrl = HandMade();
    Eval("set reply abc");
    ASSERT_EQ(Invoke(ctrl, RESULT_TO_READ_LIMIT, true), TCL_OK);
    // The literal, unlike DEFAULT_MAX_READ, makes this test notice a change of the constant.
    EXPECT_EQ(ctrl->maxRead, 4096);
}

TEST_F(CallbackTest, DownstreamAndChannelWriteTheResultBelow) {
    TransformControl *ctrl = Stacked();
    Eval("set reply [binary format H* 41e900]");
    ASSERT_EQ(Invoke(ctrl, RESULT_TO_DOWNSTREAM, false, "x"), TCL_OK);
    Eval("set reply \\u20ac");
    ASSERT_EQ(Invoke(ctrl, RESULT_TO_CHANNEL, false), TCL_OK);
    Eval("set reply {}");
    ASSERT_EQ(Invoke(ctrl, RESULT_TO_DOWNSTREAM, false, "y"), TCL_OK);
    // The bytes 41 e9 00, then e2 82 ac, then nothing for the empty reply make 6. The channel is
    // neither flushed nor closed by the test first, so they must have reached the file by the time
    // the calls return.
    EXPECT_EQ(FileContent(), std::string("A\xe9\0\xe2\x82\xac", 6));
    EXPECT_EQ(ResultBufferLength(&ctrl->result), 0);
}

TEST_F(CallbackTest, ResultIsEmptyAfterwardsWithoutPreserve) {
    TransformControl *ctrl = HandMade();
    Eval("set reply junk");
    for (int failCode : {0, TCL_ERROR, TCL_BREAK}) {
        Tcl_SetVar2Ex(interp_, "fail", nullptr, Tcl_NewIntObj(failCode), 0);
        SetResult("before");
        int code = Invoke(ctrl, RESULT_TO_BUFFER, false);
        // Codes other than TCL_OK are not told apart: a break has to be reported as some failure,
        // not necessarily as TCL_BREAK.
        EXPECT_EQ(code == TCL_OK, failCode == 0) << "code " << failCode;
        EXPECT_EQ(Result(), "") << "code " << failCode;
    }
}

TEST_F(CallbackTest, ResultIsKeptWithPreserve) {
    TransformControl *ctrl = HandMade();
    Eval("set reply junk");
    for (int failCode : {0, TCL_ERROR, TCL_BREAK}) {
        Tcl_SetVar2Ex(interp_, "fail", nullptr, Tcl_NewIntObj(failCode), 0);
        SetResult("before");
        int code = Invoke(ctrl, RESULT_TO_BUFFER, true);
        EXPECT_EQ(code == TCL_OK, failCode == 0) << "code " << failCode;
        EXPECT_EQ(Result(), "before") << "code " << failCode;
    }
    // A failure routes nothing.
    EXPECT_EQ(ResultBufferLength(&ctrl->result), 4);
}

// Results that C code or a command like expr leaves as pure values, with
// no string form at all, which is not the same as an empty string; one
// reference held on each.
struct PureValue {
    Tcl_Obj *value;
    const char *text;
};
std::vector<PureValue> PureValues() {
    Tcl_Obj *pair[] = {Tcl_NewIntObj(1), Tcl_NewIntObj(2)};
    std::vector<PureValue> values = {
        {Tcl_NewIntObj(42), "42"},
        {Tcl_NewListObj(2, pair), "1 2"},
        {Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>("ab"), 2), "ab"},
    };
    // These references keep the values alive when the interpreter's result is replaced, so
    // comparing pointers later is meaningful. The caller drops one per value.
    for (const PureValue &v : values) {
        Tcl_IncrRefCount(v.value);
    }
    return values;
}

TEST_F(CallbackTest, ResultWithoutAStringIsKeptWithPreserve) {
    TransformControl *ctrl = HandMade();
    Eval("set reply junk");
    for (const PureValue &v : PureValues()) {
        for (int failCode : {0, TCL_ERROR}) {
            Tcl_SetVar2Ex(interp_, "fail", nullptr, Tcl_NewIntObj(failCode), 0);
            // In the second round this also shows that keeping the result during the first one did
            // not generate a string for it.
            ASSERT_EQ(v.value->bytes, nullptr) << v.text;
            Tcl_SetObjResult(interp_, v.value);
            Invoke(ctrl, RESULT_TO_BUFFER, true);
            EXPECT_EQ(Tcl_GetObjResult(interp_), v.value) << v.text << ", code " << failCode;
        }
        // Asking for the text generates the string form, so it has to wait until both rounds are
        // done.
        EXPECT_EQ(Result(), v.text);
        Tcl_DecrRefCount(v.value);
    }
}

TEST_F(CallbackTest, PrefixThatIsNotAListFailsBeforeEvaluation) {
    Tcl_Obj *bad = Tcl_NewStringObj("rec {b", -1);
    Tcl_IncrRefCount(bad);
    TransformControl *ctrl = HandMade(bad);

    SetResult("before");
    EXPECT_EQ(Invoke(ctrl, RESULT_DISCARD, false), TCL_ERROR);
    // The list parser's message is visible without preserve; with preserve, below, the earlier
    // result takes its place and the return code alone tells of the failure.
    EXPECT_EQ(Result(), "unmatched open brace in list");

    SetResult("before");
    EXPECT_EQ(Invoke(ctrl, RESULT_DISCARD, true), TCL_ERROR);
    EXPECT_EQ(Result(), "before");

    EXPECT_EQ(Value("llength $calls"), "0");
    EXPECT_STREQ(Tcl_GetString(bad), "rec {b");
    Tcl_DecrRefCount(bad);
}

TEST_F(CallbackTest, StoredPrefixIsNeverChanged) {
    TransformControl *ctrl = HandMade();
    // Taken once the record is set up and before the variable adds its reference. The first
    // lappend on the shared value makes Tcl copy it, so the variable lets go of the prefix and the
    // count must end where it started.
    const int refCount = prefix_->refCount;
    // The script shares the prefix through a variable and extends it.
    Tcl_SetVar2Ex(interp_, "shared", nullptr, prefix_, 0);
    Eval("proc rec {args} { lappend ::shared more; lappend ::calls $args; return x }");
    for (ResultDisposition d : {RESULT_DISCARD, RESULT_TO_BUFFER, RESULT_TO_READ_LIMIT}) {
        for (bool preserve : {false, true}) {
            EXPECT_EQ(Invoke(ctrl, d, preserve, "abc"), TCL_OK);
        }
    }
    Eval("set fail 1; proc rec {args} { error boom }");
    EXPECT_EQ(Invoke(ctrl, RESULT_DISCARD, false), TCL_ERROR);
    EXPECT_EQ(ctrl->command, prefix_);
    EXPECT_STREQ(Tcl_GetString(prefix_), "rec a {b c}");
    EXPECT_EQ(prefix_->refCount, refCount);
    // The redefined rec fails without recording, so this is the last call of the loop; operation
    // or data words appended to the stored prefix would have made it longer.
    EXPECT_EQ(Value("llength [lindex $calls end]"), "4");
}

TEST_F(CallbackTest, NothingIsEvaluatedForAClosedRecordOrAGoneInterpreter) {
    TransformControl *ctrl = HandMade();
    ctrl->closed = true;
    EXPECT_EQ(Invoke(ctrl, RESULT_DISCARD, false), TCL_ERROR);
    ctrl->closed = false;
    EXPECT_EQ(Value("llength $calls"), "0");

    Tcl_Interp *other = Tcl_CreateInterp();
    Tcl_Obj *prefix = Tcl_NewStringObj("set ::called", -1);
    // This record outlives its interpreter. After the deletion CallbackInterp gives null, and the
    // callback must fail on that instead of evaluating the prefix.
    TransformControl second;
    TransformInit(&second, other, nullptr, TCL_WRITABLE, 0, prefix);
    Tcl_DeleteInterp(other);
    EXPECT_EQ(CallbackInterp(&second), nullptr);
    EXPECT_EQ(InvokeCallback(&second, OP_WRITE, nullptr, 0, RESULT_DISCARD, false), TCL_ERROR);
    TransformRelease(&second);
}

// A C caller that reads while a result of its own is in the interpreter
// finds it unchanged: each callback of the input operation keeps it. The
// reply, no integer, leaves the read limit alone and is the input.
TEST_F(CallbackTest, ReadingKeepsTheInterpreterResult) {
    Stacked();
    // The file is filled through a second channel, so no write passes the transformation and calls
    // holds nothing but the callbacks of the read.
    Eval("set g [open $path wb]; puts -nonewline $g abc; close $g; set reply xyz");
    Tcl_Channel chan = Tcl_GetChannel(interp_, chanName_.c_str(), nullptr);
    ASSERT_NE(chan, nullptr);
    SetResult("before");
    char buf[3];
    ASSERT_EQ(Tcl_Read(chan, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(Result(), "before");
    // Index 2 is the operation, after a and {b c}. The limit is asked for before the data is
    // handed over.
    EXPECT_EQ(Value("lmap call $calls {lindex $call 2}"), "query/maxRead read");
}

// The same for pure values, as an embedding program may hold one when it
// reads: every callback of a read to the end of file keeps it.
TEST_F(CallbackTest, ReadingKeepsAResultWithoutAString) {
    Stacked();
    // This rec answers the read operation alone and returns an empty result for the others; a
    // reply to flush/read could otherwise add to the input.
    Eval(R"(
        proc rec {args} {
            lappend ::calls $args
            if {[lindex $args end-1] eq "read"} { return xyz }
        }
    )");
    Tcl_Channel chan = Tcl_GetChannel(interp_, chanName_.c_str(), nullptr);
    ASSERT_NE(chan, nullptr);
    for (const PureValue &v : PureValues()) {
        // The previous round read to the end, so the file is written afresh and the position set
        // back to 0. This must precede setting the result, which Eval would replace.
        Eval("set calls {}; set g [open $path wb]; puts -nonewline $g abc; close $g; seek $f 0");
        Tcl_SetObjResult(interp_, v.value);
        Tcl_Obj *data = Tcl_NewObj();
        Tcl_IncrRefCount(data);
        EXPECT_EQ(Tcl_ReadChars(chan, data, -1, 0), 3) << v.text;
        EXPECT_EQ(Tcl_GetObjResult(interp_), v.value) << v.text;
        EXPECT_STREQ(Tcl_GetString(data), "xyz");
        // Proves that the end-of-file callback ran, so the pointer check above covers it too. That
        // check comes first because Value evaluates a script and replaces the result.
        EXPECT_EQ(Value("expr {{flush/read} in [lmap call $calls {lindex $call 2}]}"), "1");
        Tcl_DecrRefCount(data);
        Tcl_DecrRefCount(v.value);
    }
}

}  // namespace
