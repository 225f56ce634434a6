// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
#include "interp_test.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What a forwarded answer keeps of a script's result: bytes one per
// character (UTF-8 where a character needs more), or a read limit.
TEST(ForwardAnswerTest, KeepsTheResultAsTheLocalPathTakesIt) {
    // The limit column is a filler wherever hasLimit is false.
    struct Case {
        const char *name;
        Tcl_Obj *result;
        ResultDisposition disposition;
        std::string bytes;
        bool hasLimit;
        int limit;
    };
    const unsigned char raw[] = {0x00, 0xFF, 0x41};
    // The two text cases differ in whether the characters fit a byte: U+00E9 does, so five bytes
    // of UTF-8 become three, while U+20AC does not and keeps its three bytes of UTF-8. The split
    // literal keeps the A from being read as part of the hex escape, and the explicit length keeps
    // the leading zero byte.
    Case cases[] = {
        {"byte array", Tcl_NewByteArrayObj(raw, 3), RESULT_TO_BUFFER, std::string("\0\xFF" "A", 3),
         false, 0},
        {"latin-1 text", Tcl_NewStringObj("\xC3\xA9t\xC3\xA9", -1), RESULT_TO_DOWNSTREAM,
         "\xE9t\xE9", false, 0},
        {"a character past one byte", Tcl_NewStringObj("\xE2\x82\xAC", -1), RESULT_TO_CHANNEL,
         "\xE2\x82\xAC", false, 0},
        {"discarded", Tcl_NewStringObj("abc", -1), RESULT_DISCARD, "", false, 0},
        {"a limit", Tcl_NewStringObj("4096", -1), RESULT_TO_READ_LIMIT, "", true, 4096},
        {"no limit", Tcl_NewStringObj("-1", -1), RESULT_TO_READ_LIMIT, "", true, -1},
        {"an empty answer", Tcl_NewObj(), RESULT_TO_READ_LIMIT, "", false, 0},
        {"no integer", Tcl_NewStringObj("many", -1), RESULT_TO_READ_LIMIT, "", false, 0},
    };
    const Tcl_ObjType *byteArrayType = ByteArrayType();
    for (Case &c : cases) {
        Tcl_IncrRefCount(c.result);
        ForwardAnswer answer;
        answer.SetResult(c.result, c.disposition, byteArrayType);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(answer.bytes()),
                              static_cast<std::size_t>(answer.length())), c.bytes) << c.name;
        EXPECT_EQ(answer.hasLimit(), c.hasLimit) << c.name;
        if (c.hasLimit) {
            EXPECT_EQ(answer.limit(), c.limit) << c.name;
        }
        // A limit that is empty or no integer counts as no answer, not as a failure.
        EXPECT_FALSE(answer.failed()) << c.name;
        Tcl_DecrRefCount(c.result);
    }
}

// Tcl objects belong to the thread that made them, and their counts are not atomic. The answer
// therefore carries text, from which MakeFailure builds a new object: equal in content, different
// in address.
TEST(ForwardAnswerTest, CarriesAFailureAsTextThatSharesNothing) {
    Tcl_Obj *cause = PosixCause(EINVAL, "the cause");
    Tcl_IncrRefCount(cause);
    ForwardAnswer answer;
    answer.SetFailure(EINVAL, cause);
    Failure failure = answer.MakeFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure.code(), EINVAL);
    EXPECT_NE(failure.cause(), cause);
    EXPECT_STREQ(Tcl_GetString(failure.cause()), Tcl_GetString(cause));
    Tcl_DecrRefCount(cause);
}

// A record of this thread's interpreter, stacked nowhere, whose callbacks
// another thread asks for while this one services its events.
class ForwardCallTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        Eval(R"(
            set calls {}
            proc rev {op data} {
                lappend ::calls $op
                switch -- $op {
                    read { return [string reverse $data] }
                    write { error "no writes" }
                }
            }
        )");
        Tcl_Obj *command = Tcl_NewStringObj("rev", -1);
        Tcl_IncrRefCount(command);
        // The record has to take its own reference on the command, since the one held here is
        // released right after.
        TransformInit(&record_, interp_, nullptr, TCL_READABLE | TCL_WRITABLE, 0, command);
        Tcl_DecrRefCount(command);
    }
    void TearDown() override {
        TransformRelease(&record_);
        InterpTest::TearDown();
    }

    // One call from a thread of its own; this thread services its events
    // until the answer is in, for at most a few seconds.
    struct Job {
        // Written by the calling thread and read by the test's thread once done is set. It lives
        // on the test's stack, so Call must join the thread before it returns.
        TransformControl *ctrl;
        Operation operation;
        ResultDisposition disposition;
        int code;
        std::string cause;
        std::atomic<bool> done;
    };
    // The inner block ends the life of failure, and with it the Tcl object it may hold, before
    // Tcl_FinalizeThread takes down the thread's Tcl data. The cause leaves as a std::string, not
    // as an object of this thread.
    static Tcl_ThreadCreateType Caller(ClientData data) {
        auto *job = static_cast<Job *>(data);
        {
            Failure failure;
            const unsigned char bytes[] = {'a', 'b', 'c'};
            job->code = ForwardCallback(job->ctrl, job->operation, bytes, 3, job->disposition,
                                        &failure);
            if (failure.cause() != nullptr) {
                job->cause = Tcl_GetString(failure.cause());
            }
        }
        // The thread's exit handlers run here; it then returns rather than
        // leave through Tcl_ExitThread, whose pthread_exit skips this
        // frame's unwinding and leaves ASan's marks on its stack.
        Tcl_FinalizeThread();
        // Set last, so that whoever sees it true also sees code and cause.
        job->done = true;
        TCL_THREAD_CREATE_RETURN;
    }
    void Call(Job *job) {
        Tcl_ThreadId id;
        ASSERT_EQ(Tcl_CreateThread(&id, Caller, job, TCL_THREAD_STACK_DEFAULT,
                                   TCL_THREAD_JOINABLE), TCL_OK);
        // A plain join would deadlock: the other thread waits for an answer that is produced by
        // this thread's event loop. TCL_DONT_WAIT lets the loop look at done again each round, and
        // 5000 rounds of at least 1 ms make about five seconds.
        for (int i = 0; i < 5000 && !job->done; i++) {
            Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
            Tcl_Sleep(1);
        }
        int rc;
        Tcl_JoinThread(id, &rc);
    }

    TransformControl record_{};
};

TEST_F(ForwardCallTest, RunsTheScriptHereAndRoutesItsBytesThere) {
    // The code starts at -1, which is neither TCL_OK nor TCL_ERROR, so a call that leaves it unset
    // cannot pass.
    Job job{&record_, OP_READ, RESULT_TO_BUFFER, -1, {}, {false}};
    Call(&job);
    ASSERT_TRUE(job.done);
    EXPECT_EQ(job.code, TCL_OK);
    // The list holds a single entry, so the script ran once, in this thread's interpreter; its
    // answer, "abc" reversed, lies in the record's result buffer.
    EXPECT_EQ(Value("set calls"), "read");
    ASSERT_EQ(ResultBufferLength(&record_.result), 3);
    EXPECT_EQ(std::memcmp(ResultBufferData(&record_.result), "cba", 3), 0);
}

TEST_F(ForwardCallTest, BringsTheScriptsErrorBack) {
    Job job{&record_, OP_WRITE, RESULT_DISCARD, -1, {}, {false}};
    Call(&job);
    ASSERT_TRUE(job.done);
    EXPECT_EQ(job.code, TCL_ERROR);
    // The cause is the text of the whole list, options and message together, so the test searches
    // in it rather than comparing it.
    EXPECT_NE(job.cause.find("no writes"), std::string::npos) << job.cause;
    EXPECT_NE(job.cause.find("transform operation \"write\""), std::string::npos) << job.cause;
}

// The record is set up while its interpreter lives, and the interpreter is deleted before the
// call. The call must then fail with its own message and leave the result buffer empty. The
// command rev does not exist in that interpreter, so an attempt to run it would show as a
// different error.
TEST_F(ForwardCallTest, RefusesAtOnceOnceTheInterpreterIsDeleted) {
    Tcl_Interp *other = Tcl_CreateInterp();
    Tcl_Obj *command = Tcl_NewStringObj("rev", -1);
    Tcl_IncrRefCount(command);
    TransformControl record{};
    TransformInit(&record, other, nullptr, TCL_READABLE, 0, command);
    Tcl_DecrRefCount(command);
    Tcl_DeleteInterp(other);
    Job job{&record, OP_READ, RESULT_TO_BUFFER, -1, {}, {false}};
    Call(&job);
    ASSERT_TRUE(job.done);
    EXPECT_EQ(job.code, TCL_ERROR);
    EXPECT_NE(job.cause.find("interpreter was deleted"), std::string::npos) << job.cause;
    EXPECT_EQ(ResultBufferLength(&record.result), 0);
    // TearDown releases record_ alone, so this local record is released here, after its
    // interpreter has gone.
    TransformRelease(&record);
}

}  // namespace
