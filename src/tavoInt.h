// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// tavoInt.h: private declarations of the Tavo package.
//
// A transformation is one TransformControl, stacked onto a channel as the
// instance data of a level of type transformChannelType. The host calls
// the Transform* operations with it (transform.cpp); they call the script
// through InvokeCallback (callback.cpp) and move bytes to and from the
// level below (downstream.cpp). The record's life is in record.cpp, its
// byte queues in resultBuffer.cpp, the commands in tavo.cpp, the calls
// made for a channel that moved to another thread in forward.cpp, and what
// differs between Tcl hosts in tavoPort.h. Nothing here is exported: the
// library's only public symbols are Tavo_Init and Tavo_SafeInit.

#ifndef TAVO_INT_H
#define TAVO_INT_H

#include "tavoPort.h"

#include <cstddef>
#include <utility>

// ---------------------------------------------------------------------------
// Constants.

constexpr int CTRL_ASYNC = 1;              // flags: the channel is non-blocking
constexpr int DEFAULT_MAX_READ = 4096;     // read limit until the script sets one
constexpr int RESULT_BUFFER_INCREMENT = 512;
constexpr int RESULT_BUFFER_KEEP = 64 * 1024;  // storage a drained buffer keeps
constexpr int DELIVERY_DELAY_MS = 5;       // delay of the readable-event timer
constexpr int DRAIN_REFUSALS = 1000;       // refused writes before a drain gives up
constexpr int SPARE_DATA_WORDS = 16;       // data words an interpreter keeps for reuse
constexpr int DATA_WORD_KEEP = 1 << 20;    // largest data word kept: a full channel buffer
constexpr Tcl_Size WRITE_PIECE = 1 << 30;  // largest write below: drivers count in int
// How long a call forwarded to the transformation's thread waits for that
// thread to take it up; its script then runs as long as it needs.
constexpr int FORWARD_PICKUP_SECONDS = 10;

// The operations of the callback protocol.
enum Operation {
    OP_CREATE_WRITE,
    OP_CREATE_READ,
    OP_WRITE,
    OP_READ,
    OP_FLUSH_WRITE,
    OP_FLUSH_READ,
    OP_DELETE_WRITE,
    OP_DELETE_READ,
    OP_QUERY_MAX_READ,
    OP_CLEAR_READ,
    OP_COUNT
};

// The operation names, the first word after the prefix.
inline constexpr const char *operationNames[OP_COUNT] = {
    "create/write", "create/read", "write", "read", "flush/write",
    "flush/read", "delete/write", "delete/read", "query/maxRead", "clear_read"
};

// What InvokeCallback does with the script's result.
enum ResultDisposition {
    RESULT_DISCARD = 0,        // nothing
    RESULT_TO_DOWNSTREAM = 1,  // written to the level below
    RESULT_TO_CHANNEL = 2,     // last bytes of the write side: also written
                               // to the level below, untransformed, once
    RESULT_TO_BUFFER = 3,      // appended to the waiting transformed input
    RESULT_TO_READ_LIMIT = 4   // an integer: the new maxRead
};

// ---------------------------------------------------------------------------
// ResultBuffer: a growable byte queue. The waiting bytes are
// buf[head, head + used); a take advances head, so handing out a large
// buffer in pieces costs what it hands out. The rest moves to the front only
// when an append needs room or head passes what is held. Storage larger
// than RESULT_BUFFER_KEEP is given back once everything has been taken.

struct ResultBuffer {
    unsigned char *buf;  // storage, or null when there is none
    Tcl_Size allocated;  // bytes of storage; 0 exactly when buf is null
    Tcl_Size used;       // bytes held
    Tcl_Size head;       // offset of the oldest byte held
};

void ResultBufferInit(ResultBuffer *r);
void ResultBufferClear(ResultBuffer *r);
inline Tcl_Size ResultBufferLength(const ResultBuffer *r) { return r->used; }
inline const unsigned char *ResultBufferData(const ResultBuffer *r) {
    return r->buf + r->head;
}
Tcl_Size ResultBufferTake(ResultBuffer *r, unsigned char *dst, Tcl_Size n);
// Drops n bytes from the front, as a take that copies nothing.
void ResultBufferDiscard(ResultBuffer *r, Tcl_Size n);
// Appends n bytes; false, and the bytes held unchanged, when there is no
// memory or the buffer would pass the host's limit on a single block.
[[nodiscard]] bool ResultBufferAppend(ResultBuffer *r, const unsigned char *src,
                                      Tcl_Size n);

// ---------------------------------------------------------------------------
// InterpWords: what the callbacks of all transformations of one interpreter
// pass alike, made on first use and held until the interpreter is deleted:
// the operation names, the empty data word of the operations without data,
// data words that no script kept, refilled by the next operation, and the
// prefix of the channels that moved to another thread. An
// idle layer thus holds no word of its own.

struct InterpWords {
    Tcl_Obj *operations[OP_COUNT];
    Tcl_Obj *emptyData;
    Tcl_Obj *spares[SPARE_DATA_WORDS];
    int spareCount;
    const Tcl_ObjType *byteArrayType;  // to spot results that are pure bytes
    Tcl_Obj *movedPrefix;  // the prefix of the latest call forwarded here
};

// The interpreter's words, made on the first call.
InterpWords *InterpWordsFor(Tcl_Interp *interp);

// ---------------------------------------------------------------------------
// TransformControl: one stacked transformation.

// Room in the reader's buffer that a "read" or "flush/read" result may fill
// directly while nothing waits before it, saving a copy through the result
// buffer. Set by the input operation for the span of its own callback.
// Once a script removed the layer, the host may free the reader's buffer
// with the level: the results then go to rescue, all of them.
struct Delivery {
    unsigned char *dst;
    Tcl_Size room;
    Tcl_Size placed;
    ResultBuffer *rescue;
};

struct InputCall;

struct InterpWatch;
struct ForwardHome;
struct ThreadState;

// A failure that a later operation reports, as the record keeps it: the
// host's error number (0: none) and its cause, with one reference held.
struct DeferredFailure {
    int code;
    Tcl_Obj *cause;
};

// The failures a record keeps for later operations. Rare, so they live
// beside the record, made when the first is kept, and go with it.
struct KeptFailures {
    DeferredFailure write;  // a failed write not yet reported
    DeferredFailure read;   // a failed read behind bytes already returned
    DeferredFailure left;   // the last failed write, as its cause was left
                            // in the channel's bypass area
};
using KeptSlot = DeferredFailure KeptFailures::*;

// Fields are grouped by size, so that no padding falls between them: the
// record fits the host allocator's 256-byte bucket with its header.
struct TransformControl {
    Tcl_Channel channel;    // the handle named at creation (the bottom level)
    Tcl_TimerToken timer;   // pending delivery timer, or null
    Tcl_Interp *interp;     // borrowed; see interpWatch before using it
    Tcl_Obj *command;       // the command prefix; one reference held, or null
                            // while it travels as commandText
    Tcl_Channel self;       // this layer's own level, from Tcl_StackChannel
    InterpWatch *interpWatch;  // tells whether interp was deleted
    char *commandText;      // the prefix as text, once the channel left its
                            // thread; a string form, so it holds no NUL
    Delivery *delivery;     // the running input call's room, or null
    InputCall *input;       // the running input call, the innermost, or null
    KeptFailures *kept;     // made when the first failure is kept; owned
    InterpWords *words;     // the interpreter's; valid while it is not deleted
    Tcl_Obj *spareData;     // the data word of the running operation, or null;
                            // an object of the thread the channel is in
    ForwardHome *home;      // where calls from other threads go, in the
                            // interpreter's thread; one reference held
    // The records of the thread that holds the channel, newest first
    // (record.cpp), so that its exit can finish them all.
    TransformControl *older;
    TransformControl *newer;
    ThreadState *listedIn;  // that thread's state, or null while unlisted

    ResultBuffer result;    // transformed input waiting to be read
    ResultBuffer pending;   // transformed output the level below did not take

    int flags;              // CTRL_ASYNC
    int watchMask;          // the host's interest, as the watch operation got it
    int mode;               // TCL_READABLE and/or TCL_WRITABLE
    int maxRead;            // the script's read limit; negative: none
    int forwardedMask;      // interest last passed to the level below, -1: none yet
    int holds;              // RecordHolds alive; the last one frees a closed record
    int heldBack;           // bytes taken but reported as not taken, which
                            // the next offers repeat first
    int outputCalls;        // output calls of this layer in progress

    bool readFlushed;       // "flush/read" sent since creation or last seek
    bool closed;            // the close operation has run: route nothing more
    bool unstacking;        // unstack is removing this layer
    bool endToAnnounce;     // an input call handed out bytes up to an end
    bool tailSent;          // "flush/write" went out at the end of a close
    bool finished;          // its thread's exit finished it: evaluate nothing more
    bool operating;         // an OperationScope holds the interpreter, in its thread
    bool failureReported;   // a layer above reported the failure of this
                            // background close: report none
};


// A record that grows past this no longer fits the bucket.
static_assert(sizeof(TransformControl) <= 240, "TransformControl fits 256 bytes");

// ---------------------------------------------------------------------------
// Failure: why an operation failed, as far as it can be told. The host's
// channel operations give their caller only an error number; the cause of a
// script's failure reaches the Tcl level beside it, through the host's
// bypass areas, as the return options of the script's error followed by
// its message. A Failure holds both, with one reference on the cause.

class Failure {
public:
    Failure() = default;
    Failure(int code, Tcl_Obj *cause) : code_(code), cause_(cause) {
        if (cause_ != nullptr) {
            Tcl_IncrRefCount(cause_);
        }
    }
    Failure(Failure &&other) noexcept : code_(other.code_), cause_(other.cause_) {
        other.code_ = 0;
        other.cause_ = nullptr;
    }
    Failure &operator=(Failure &&other) noexcept {
        if (this != &other) {
            Reset();
            code_ = other.code_;
            cause_ = other.cause_;
            other.code_ = 0;
            other.cause_ = nullptr;
        }
        return *this;
    }
    ~Failure() { Reset(); }
    Failure(const Failure &) = delete;
    Failure &operator=(const Failure &) = delete;

    explicit operator bool() const { return code_ != 0; }
    int code() const { return code_; }       // the host's error number; 0: none
    Tcl_Obj *cause() const { return cause_; }  // null where no script gave one

    // The first failure of a sequence is the one reported.
    void KeepFirst(Failure &&other) {
        if (code_ == 0) {
            *this = std::move(other);
        }
    }

private:
    void Reset() {
        if (cause_ != nullptr) {
            Tcl_DecrRefCount(cause_);
        }
        code_ = 0;
        cause_ = nullptr;
    }
    int code_ = 0;
    Tcl_Obj *cause_ = nullptr;
};

// ---------------------------------------------------------------------------
// Failures (failure.cpp).

// The cause of a failure with the host's error number err, as the host
// gives a POSIX error: error code {POSIX id text} and the message given.
// No reference is held on it.
Tcl_Obj *PosixCause(int err, const char *message);

// A callback that failed with code, as the interpreter holds its error
// now: EINVAL, with the error as cause. A code other than TCL_ERROR
// becomes an error of its own.
Failure ScriptFailure(Tcl_Interp *interp, int code, Operation operation);
// A call that failed with err, and the cause that a driver (of a lower
// layer, say) left for it, taken out of the channel's bypass area.
Failure TakeFailure(TransformControl *ctrl, int err);
// Forgets a cause left in the channel's bypass area that no caller took
// (fcopy does not look there), so that it is not blamed for a later error.
void DropStaleCause(TransformControl *ctrl);
// As DropStaleCause, at the start of a read, but for the cause of this
// layer's last failed write: the host flushes output before a read and
// fails the read for it, and a reader that takes only the error number
// (fcopy) has not heard of the write. The next write or the close raises it.
void SettleCauseForRead(TransformControl *ctrl);
// Fails a write: as ReportFailure, noting the cause so that a command
// that does not take it leaves the failure to the next write or the close.
int ReportWriteFailure(TransformControl *ctrl, Failure failure);
// Hands the cause to the channel's bypass area, for the Tcl command that
// drove the operation. Returns the error number for errorCodePtr: EINVAL
// for an empty failure, a call that evaluated nothing.
int ReportFailure(TransformControl *ctrl, Failure failure);
// At close: hands the failure to the interpreter's bypass area, its cause
// or else the host's POSIX error for its number; a failure that a layer
// above left there first stays.
void LeaveCloseFailure(Tcl_Interp *interp, const Failure &failure);
// Makes the failure the interpreter's error: its message, error code and
// trace, as a command raises it.
void SetFailureResult(Tcl_Interp *interp, const Failure &failure);
// After a close that no caller waits for: hands the failure to the
// interpreter's background error handler.
void LeaveBackgroundFailure(Tcl_Interp *interp, const Failure &failure);
// A failure that the next operation of its direction (or the close)
// reports; the first one kept stays.
void DeferFailure(DeferredFailure *slot, Failure failure);
Failure TakeDeferred(DeferredFailure *slot);
// The same for a record's kept failures: KeepFailure makes the slots when
// there is a failure to keep; TakeKept gives none when nothing was kept.
void KeepFailure(TransformControl *ctrl, KeptSlot slot, Failure failure);
Failure TakeKept(TransformControl *ctrl, KeptSlot slot);
// Clears (or detaches) every kept failure; ReleaseKept also frees the slots.
void DetachKept(TransformControl *ctrl);
void ReleaseKept(TransformControl *ctrl);
// Drops the kept failure.
void ClearDeferred(DeferredFailure *slot);
// Replaces a kept cause by a copy of its text, which shares no object
// with the script, before the record may move to another thread.
void DetachDeferred(DeferredFailure *slot);

// ---------------------------------------------------------------------------
// The record (record.cpp).

// The level directly below the transformation, or null when it has none.
Tcl_Channel DownstreamChannel(const TransformControl *ctrl);

// Fills a record as a new transformation starts: the given fields, one
// reference on the prefix, empty buffers, nothing pending. The record then
// calls no script once its interpreter is deleted, and its thread's exit
// is noted (ThreadIsExiting).
void TransformInit(TransformControl *ctrl, Tcl_Interp *interp, Tcl_Channel chan,
                   int mode, int flags, Tcl_Obj *command);

// Releases what the record holds (buffers, prefix, words, interpreter) and
// marks it closed. The memory of the record itself goes when the last
// RecordHold on it ends. Callable in any thread.
void TransformRelease(TransformControl *ctrl);

// The script runs only in the thread of its interpreter: the channel may
// have moved to another one since. False once the record is released.
bool InOwnThread(const TransformControl *ctrl);
// The record's interpreter, while it is not deleted and this is its
// thread; else null.
Tcl_Interp *LiveInterp(const TransformControl *ctrl);
// The interpreter to evaluate the script in; null where none may be: the
// record is closed, its interpreter deleted, or this is another thread.
Tcl_Interp *CallbackInterp(const TransformControl *ctrl);
// The command prefix, made anew if it travelled as text; for the record's
// own thread only.
Tcl_Obj *CommandPrefix(TransformControl *ctrl);
// The channel leaves the current thread (also just before a close or an
// unstack) or arrives in it (also as it is stacked).
void LeaveThread(TransformControl *ctrl);
void EnterThread(TransformControl *ctrl);
// The current thread has begun to exit: a close must not wait for the
// level below then.
bool ThreadIsExiting();
// At its thread's exit, before the host closes the channels: writes what
// the layer holds and its closing "flush/write" while the channels that a
// script may use are still open, and marks the record finished.
void TransformFinishAtExit(TransformControl *ctrl);
// The record's interpreter was deleted; callable in any thread.
bool InterpGone(const TransformControl *ctrl);

// The delivery timer: armed while transformed input waits for a reader
// that wants readable events; at most one per record.
void ArmTimer(TransformControl *ctrl);
void CancelTimer(TransformControl *ctrl);

// ---------------------------------------------------------------------------
// The level below (downstream.cpp). Error results are the host's error
// numbers, 0 for none.

// Passes the interest on to the lower driver: the host's, plus writable
// while transformed output waits for the level below to take it. Only a
// change is passed on, unless renew: the host asked again, and a lower
// layer may have input of its own waiting to announce.
void ForwardInterest(TransformControl *ctrl, bool renew = false);
// Takes back the interest passed below, as the channel leaves the thread.
void WithdrawInterest(TransformControl *ctrl);
// Writes what waits in `pending` as far as the level below takes it now.
int FlushPending(TransformControl *ctrl);
// Writes transformed bytes below, after any that still wait; what a
// non-blocking level below does not take now is kept, in order.
int WriteBelow(TransformControl *ctrl, const unsigned char *bytes, Tcl_Size n);
// Writes everything that waits, waiting for the level below if need be.
int DrainPending(TransformControl *ctrl);
// Whether the caller of the output operation keeps what it is told was
// not taken: the host's queue, when this layer is the top, or a layer of
// this package. Another kind of layer may drop it.
bool AboveKeepsRefused(const TransformControl *ctrl);
// At the end of a background close, from the top layer: sends the closing
// "flush/write" of each layer of this package at the top of the stack,
// each once the layers above it hold nothing more, and writes what waits
// as far as the levels below take it now. True when all went out.
bool SendClosingTails(TransformControl *top);
// Moves the level below; -1 with *errorCodePtr set, else 0 there.
Tcl_WideInt SeekBelow(TransformControl *ctrl, Tcl_WideInt offset, int seekMode,
                      int *errorCodePtr);

// ---------------------------------------------------------------------------
// The callback path (callback.cpp).

// Calls the script: the prefix's words, then operation and a byte-array data
// word, evaluated at global level; routes the result by disposition. With
// preserveResult the interpreter result is as before the call, otherwise it
// is empty after an evaluation. Returns TCL_OK or the failing code. Where
// the script failed, or routing its result did (a write below, memory),
// *failure says why (when given); a call that evaluates nothing (a closed
// record, a deleted interpreter) leaves it empty.
int InvokeCallback(TransformControl *ctrl, Operation operation,
                   const unsigned char *data, int length,
                   ResultDisposition disposition, bool preserveResult,
                   Failure *failure = nullptr);

// As InvokeCallback, with a data word the caller holds (see LandingWord).
int InvokeCallbackWord(TransformControl *ctrl, Operation operation, Tcl_Obj *dataWord,
                       ResultDisposition disposition, bool preserveResult,
                       Failure *failure = nullptr);

// A data word of length bytes for raw input to land in, at *bytes, that
// nothing but the caller reaches while scripts run below: whatever they
// do with the layer's words, the landing storage stays the caller's. The
// caller owns the one reference and ends it with RecycleWord.
Tcl_Obj *LandingWord(TransformControl *ctrl, int length, unsigned char **bytes);

// Ends a reference on a data word: back to the interpreter's spares if no
// script kept it, else released.
void RecycleWord(TransformControl *ctrl, Tcl_Obj *word);

// Gives a word the caller holds back to the operation, as its data word
// for the next call, where the record has none; else as RecycleWord.
void ReturnDataWord(TransformControl *ctrl, Tcl_Obj *word);

// Ends the operation's hold on its data word, as RecycleWord.
void ReleaseDataWord(TransformControl *ctrl);

// Takes for one channel operation what each of its callbacks would take
// again: the check of the thread and a hold on the interpreter, which a
// script may delete. Its callbacks then check only what a script can
// change (the record closed, the interpreter deleted, the thread exiting).
// Declared after the operation's RecordHold, before its DataWordScope.
// Takes nothing in another thread, or inside an operation of the same
// record, whose scope holds already. The flag it sets stays true only
// while the channel cannot change threads: the operation holds a reference
// on it (ChannelHold), and the host moves no channel that is shared.
class OperationScope {
public:
    explicit OperationScope(TransformControl *ctrl);
    ~OperationScope();
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    TransformControl *ctrl_;
    Tcl_Interp *interp_ = nullptr;  // held, where this scope took the hold
};

// ---------------------------------------------------------------------------
// Calls for a channel in another thread (forward.cpp, callback.cpp). Once
// a channel has moved, its callbacks are carried out in the thread of the
// record's interpreter: the caller queues the call there and waits for the
// answer, which comes back as bytes that share no object between threads.

// Why a forwarded call evaluated nothing.
enum ForwardRefusal {
    FORWARD_ANSWERED = 0,
    FORWARD_INTERP_DELETED,  // the record's interpreter is gone
    FORWARD_THREAD_EXITED,   // so is its thread
    FORWARD_NOT_TAKEN        // the thread did not take the call in time
};

// What one forwarded callback returned, in blocks of the package's own
// that the caller's thread takes over and frees.
class ForwardAnswer {
public:
    ForwardAnswer() = default;
    ~ForwardAnswer() { Clear(); }
    ForwardAnswer(const ForwardAnswer &) = delete;
    ForwardAnswer &operator=(const ForwardAnswer &) = delete;

    // The script failed: the host's error number and its cause as text.
    void SetFailure(int code, Tcl_Obj *cause);
    // The script's result as the disposition takes it: bytes, or a read limit.
    void SetResult(Tcl_Obj *result, ResultDisposition disposition,
                   const Tcl_ObjType *byteArrayType);
    // For a "read": the limit that the next "query/maxRead", evaluated
    // right after it, gave (hasLimit false: none).
    void SetNextLimit(bool hasLimit, int limit);
    void Refuse(ForwardRefusal refusal) { refusal_ = refusal; }
    void Swap(ForwardAnswer &other) noexcept;
    // Drops what is held, as for an answer nobody waits for any more.
    void Clear();

    ForwardRefusal refusal() const { return refusal_; }
    bool failed() const { return errorCode_ != 0; }
    // The failure, made anew as an object of the calling thread.
    Failure MakeFailure() const;
    const unsigned char *bytes() const { return bytes_; }
    Tcl_Size length() const { return length_; }
    // The limit a "query/maxRead" gave: this call's, or where nextAsked,
    // the next one's.
    bool hasLimit() const { return hasLimit_; }
    int limit() const { return limit_; }
    bool nextAsked() const { return nextAsked_; }

private:
    ForwardRefusal refusal_ = FORWARD_ANSWERED;
    int errorCode_ = 0;
    char *cause_ = nullptr;  // the cause as text, or null
    Tcl_Size causeLength_ = 0;
    unsigned char *bytes_ = nullptr;
    Tcl_Size length_ = 0;
    bool hasLimit_ = false;
    int limit_ = 0;
    bool nextAsked_ = false;
};

// The current thread's home, with one reference for the caller: made on
// the first transformation the thread creates.
ForwardHome *HoldThisHome();
void ReleaseHome(ForwardHome *home);
// The thread the home belongs to, which never changes.
Tcl_ThreadId HomeThread(const ForwardHome *home);
// The record goes: an answer given ahead for it must not pass to another
// record at its address.
void ForgetAhead(ForwardHome *home, const TransformControl *ctrl);

// In a thread the channel moved to: has the record's thread carry out the
// callback and routes its answer here, as InvokeCallback does. A call it
// cannot make fails with the reason in *failure: EINVAL, as a script's
// failure; while this thread exits it fails without one.
int ForwardCallback(TransformControl *ctrl, Operation operation,
                    const unsigned char *data, Tcl_Size length,
                    ResultDisposition disposition, Failure *failure);

// In the record's own thread, for a call forwarded to it: evaluates the
// callback as InvokeCallback does, leaving the interpreter result as it
// was, and puts what the script returned into *answer.
void EvaluateForwarded(TransformControl *ctrl, Operation operation,
                       const unsigned char *data, Tcl_Size length,
                       ResultDisposition disposition, ForwardAnswer *answer);

// In a thread the channel moved to, after a close that no caller waits
// for: hands the failure to the background error handler of the record's
// interpreter, in its own thread, and waits until it is queued there.
void ForwardBackgroundFailure(TransformControl *ctrl, const Failure &failure);

// In the record's own thread, for ForwardBackgroundFailure: the failure
// with error number code and the cause given as text.
void ReportForwarded(TransformControl *ctrl, int code, const unsigned char *cause,
                     Tcl_Size length, ForwardAnswer *answer);

// Routes result bytes that came from another thread, as InvokeCallback
// routes a result object; not for RESULT_TO_READ_LIMIT.
Failure RouteBytes(TransformControl *ctrl, const unsigned char *src, Tcl_Size n,
                   ResultDisposition disposition);

// ---------------------------------------------------------------------------
// The channel (transform.cpp).

extern const Tcl_ChannelType transformChannelType;

// Channel operations, in the order of the type record.
int TransformClose2(ClientData instanceData, Tcl_Interp *interp, int flags);
int TransformInput(ClientData instanceData, char *buf, int toRead,
                   int *errorCodePtr);
int TransformOutput(ClientData instanceData, const char *buf, int toWrite,
                    int *errorCodePtr);
int TransformSeek(ClientData instanceData, long offset, int seekMode,
                  int *errorCodePtr);
int TransformSetOption(ClientData instanceData, Tcl_Interp *interp,
                       const char *optionName, const char *value);
int TransformGetOption(ClientData instanceData, Tcl_Interp *interp,
                       const char *optionName, Tcl_DString *dsPtr);
void TransformWatch(ClientData instanceData, int mask);
int TransformGetHandle(ClientData instanceData, int direction,
                       ClientData *handlePtr);
int TransformBlockMode(ClientData instanceData, int mode);
int TransformHandler(ClientData instanceData, int interestMask);
Tcl_WideInt TransformWideSeek(ClientData instanceData, Tcl_WideInt offset,
                              int seekMode, int *errorCodePtr);
void TransformThreadAction(ClientData instanceData, int action);
void TransformTimerHandler(ClientData clientData);

// Before the layer is removed (unstack, or the host's own removal): what
// a running input call placed in the reader's buffer, and all it gets from
// now on, is kept apart, to be handed back to the channel when the call
// returns.
void RescueInput(TransformControl *ctrl);

// Commands (tavo.cpp).
int TransformObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int UnstackObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[]);

// ---------------------------------------------------------------------------
// Holders that make lifetimes visible.

// Keeps a record's memory valid for a scope, as Tcl_Preserve does, without
// the host's lock and list search on every channel operation. A record that
// was closed meanwhile is freed when the last hold ends.
class RecordHold {
public:
    explicit RecordHold(TransformControl *ctrl) : ctrl_(ctrl) { ctrl_->holds++; }
    ~RecordHold() {
        if (--ctrl_->holds == 0 && ctrl_->closed) {
            TavoFree(ctrl_);
        }
    }
    RecordHold(const RecordHold &) = delete;
    RecordHold &operator=(const RecordHold &) = delete;

private:
    TransformControl *ctrl_;
};

// Keeps an interpreter's memory for a scope, where there is one: a script
// may delete its own interpreter while another one drives the channel, and
// the caller must still restore the result and return.
class InterpHold {
public:
    explicit InterpHold(Tcl_Interp *interp) : interp_(interp) {
        if (interp_ != nullptr) {
            Tcl_Preserve(interp_);
        }
    }
    ~InterpHold() {
        if (interp_ != nullptr) {
            Tcl_Release(interp_);
        }
    }
    InterpHold(const InterpHold &) = delete;
    InterpHold &operator=(const InterpHold &) = delete;

private:
    Tcl_Interp *interp_;
};

// Gives the data word an operation took back at the end of its scope.
class DataWordScope {
public:
    explicit DataWordScope(TransformControl *ctrl) : ctrl_(ctrl) {}
    ~DataWordScope() { ReleaseDataWord(ctrl_); }
    DataWordScope(const DataWordScope &) = delete;
    DataWordScope &operator=(const DataWordScope &) = delete;

private:
    TransformControl *ctrl_;
};

// Holds one extra reference on a channel for a scope, so that a script that
// closes the channel inside a callback only drops its name. When the hold
// turns out to be the last reference, the real close waits for the event
// loop to be idle: closing the channel under the host's own channel
// operation panics the host. A channel that nobody else references is
// being closed already, and is left alone.
class ChannelHold {
public:
    explicit ChannelHold(Tcl_Channel chan) : chan_(chan) {
        Tcl_RegisterChannel(nullptr, chan_);
        if (!Tcl_IsChannelShared(chan_)) {
            Tcl_DetachChannel(nullptr, chan_);
            chan_ = nullptr;
        }
    }
    ~ChannelHold() {
        if (chan_ == nullptr) {
            return;
        }
        if (Tcl_IsChannelShared(chan_)) {
            // Cheaper than an unregister, which checks for a close; the
            // standard channels refuse it.
            if (Tcl_DetachChannel(nullptr, chan_) != TCL_OK) {
                Tcl_UnregisterChannel(nullptr, chan_);
            }
        } else {
            Tcl_DoWhenIdle(CloseWhenIdle, chan_);
        }
    }
    ChannelHold(const ChannelHold &) = delete;
    ChannelHold &operator=(const ChannelHold &) = delete;

    // The channel was being closed when the hold was asked for.
    bool closing() const { return chan_ == nullptr; }

private:
    static void CloseWhenIdle(ClientData chan) {
        Tcl_UnregisterChannel(nullptr, static_cast<Tcl_Channel>(chan));
    }
    Tcl_Channel chan_;
};

#endif  // TAVO_INT_H
