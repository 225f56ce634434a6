// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// transform.cpp: the transformation channel's operations and its type.
//
// One level of type transformChannelType per transformation. The host calls
// the operations below with the TransformControl as instance data; they
// reach the script through InvokeCallback (callback.cpp), which carries
// the call to the script's own thread where the channel moved to another
// one, and the level below through downstream.cpp.
//
// Every operation that calls the script holds the record (RecordHold) and,
// outside close, one reference on the channel (ChannelHold): a script may
// close or unstack its own channel, and the operation must find its record
// intact afterwards and stop routing once `closed` is set.

#include "tavoInt.h"

#include <cerrno>
#include <climits>
#include <limits>

// The reader's side of one input call: its buffer past what was
// delivered, and how much the request still wants. While it runs, the
// record knows it, so that a removal of the layer can rescue its bytes.
struct InputCall {
    InputCall(TransformControl *control, char *buf, int toRead)
            : ctrl(control), dst(reinterpret_cast<unsigned char *>(buf)), room(toRead),
              outer(control->input) {
        ResultBufferInit(&rescue);
        ctrl->input = this;
    }
    ~InputCall() {
        ctrl->input = outer;
        ResultBufferClear(&rescue);
    }
    InputCall(const InputCall &) = delete;
    InputCall &operator=(const InputCall &) = delete;

    TransformControl *ctrl;
    unsigned char *dst;
    int room;
    int delivered = 0;
    InputCall *outer;               // the call of this layer a script's read nested it in
    Delivery *delivery = nullptr;   // the room open to the running callback
    bool rescued = false;
    ResultBuffer rescue{};          // the reader's bytes, once the layer was removed

    void Advance(int n) {
        dst += n;
        room -= n;
        delivered += n;
    }
    // Hands out waiting transformed bytes, as many as fit, or at most n.
    void TakeWaiting(int n = INT_MAX) {
        int fit = n < room ? n : room;
        Advance(static_cast<int>(ResultBufferTake(&ctrl->result, dst, fit)));
    }
    // Bytes for the reader that came after the layer was removed. Without
    // memory they are lost, as a failed read loses them.
    void Keep(const unsigned char *bytes, Tcl_Size n) {
        static_cast<void>(ResultBufferAppend(&rescue, bytes, n));
    }
    // Copies what the call placed so far out of the reader's buffer, and
    // sends what comes next to the copy.
    void Rescue() {
        if (rescued) {
            return;
        }
        rescued = true;
        Keep(dst - delivered, delivered + (delivery != nullptr ? delivery->placed : 0));
        if (delivery != nullptr) {
            delivery->rescue = &rescue;
        }
    }
    // Ends the call with a failure. Bytes already handed out go first: the
    // next input call reports it.
    int Fail(Failure failure, int *errorCodePtr) const {
        if (!failure) {
            failure = Failure(EINVAL, nullptr);  // a call that evaluated nothing
        }
        if (delivered > 0) {
            KeepFailure(ctrl, &KeptFailures::read, std::move(failure));
            return delivered;
        }
        *errorCodePtr = ReportFailure(ctrl, std::move(failure));
        return -1;
    }
    // Ends the call at an end that the read limit or the level below set.
    // Bytes handed out first leave the end for the next call, and a
    // reader that waits for events must hear of it: nothing below will
    // tell it again.
    int End() const {
        if (delivered > 0) {
            ctrl->endToAnnounce = true;
            if ((ctrl->watchMask & TCL_READABLE) && ctrl->timer == nullptr) {
                ArmTimer(ctrl);
            }
        }
        return delivered;
    }
    // Ends a call in which a script removed the layer. The host drops
    // what the input of a level it removed returns: the rescued bytes go
    // back to the channel, to be read first from the levels that remain.
    int Removed(int *errorCodePtr) const {
        if (ResultBufferLength(&rescue) > 0) {
            Tcl_Ungets(ctrl->channel, reinterpret_cast<const char *>(ResultBufferData(&rescue)),
                       ResultBufferLength(&rescue), 0);
        }
        *errorCodePtr = EAGAIN;
        return -1;
    }
};

namespace {

// Whether a reader that waits for events has something to come for that
// the level below will not announce: transformed input, or an end.
bool InputToAnnounce(const TransformControl *ctrl) {
    return ResultBufferLength(&ctrl->result) > 0 || ctrl->endToAnnounce;
}

// Opens the reader's buffer to the results of one callback.
class DeliveryScope {
public:
    DeliveryScope(TransformControl *ctrl, unsigned char *dst, int room)
            : ctrl_(ctrl), outer_(ctrl->delivery), room_{dst, room, 0, nullptr} {
        ctrl_->delivery = &room_;
    }
    ~DeliveryScope() { ctrl_->delivery = outer_; }
    DeliveryScope(const DeliveryScope &) = delete;
    DeliveryScope &operator=(const DeliveryScope &) = delete;

    // No more than the room given, so it fits the int it came from.
    int placed() const { return static_cast<int>(room_.placed); }
    Delivery *room() { return &room_; }

private:
    TransformControl *ctrl_;
    Delivery *outer_;
    Delivery room_;
};

// Fails an output call. The host drops what it offered, the byte held
// back with it; at a close it ignores the failure, and the close operation
// reports it (a layer above that wrote these bytes takes the cause from the
// channel too).
int FailOutput(TransformControl *ctrl, Failure failure, bool closing, int *errorCodePtr) {
    ctrl->heldBack = 0;
    if (!failure) {
        failure = Failure(EINVAL, nullptr);  // a call that evaluated nothing
    }
    if (closing && !ctrl->closed) {
        KeepFailure(ctrl, &KeptFailures::write, Failure(failure.code(), failure.cause()));
    }
    *errorCodePtr = ReportWriteFailure(ctrl, std::move(failure));
    return -1;
}

// Marks an output call of the layer as in progress for a scope.
class OutputCallScope {
public:
    explicit OutputCallScope(TransformControl *ctrl) : ctrl_(ctrl) { ctrl_->outputCalls++; }
    ~OutputCallScope() { ctrl_->outputCalls--; }
    OutputCallScope(const OutputCallScope &) = delete;
    OutputCallScope &operator=(const OutputCallScope &) = delete;

private:
    TransformControl *ctrl_;
};

// How one pass of the input call ended.
enum StepResult {
    STEP_PRODUCED,     // "read" ran on new bytes (its result may be empty)
    STEP_LIMIT,        // the read limit leaves nothing to read
    STEP_WOULD_BLOCK,  // below has nothing for now
    STEP_END,          // end of file, announced once by "flush/read"
    STEP_CLOSED,       // a script removed the layer meanwhile
    STEP_FAILED_BELOW, // the read below failed, and took nothing
    STEP_FAILED        // the script failed on what it was given
};

// The script's read limit, as it cuts a request of room bytes: a negative
// limit cuts nothing, 0 ends the call.
int ReadLimit(TransformControl *ctrl, int room) {
    InvokeCallback(ctrl, OP_QUERY_MAX_READ, nullptr, 0, RESULT_TO_READ_LIMIT, true);
    return ctrl->maxRead >= 0 && ctrl->maxRead < room ? ctrl->maxRead : room;
}

// Gives a failure that the level below reported back to it, where it is
// a layer of this package; any other driver fails again by itself.
void LeaveBelow(Tcl_Channel below, Failure failure) {
    if (Tcl_GetChannelType(below) == &transformChannelType) {
        auto *lower = static_cast<TransformControl *>(Tcl_GetChannelInstanceData(below));
        KeepFailure(lower, &KeptFailures::read, std::move(failure));
    }
}

// A landing word for one step, which becomes the operation's data word
// again at the end of it; one too large to keep goes with the step.
class LandingScope {
public:
    LandingScope(TransformControl *ctrl, int length)
            : ctrl_(ctrl), word_(LandingWord(ctrl, length, &bytes_)),
              keep_(length <= DATA_WORD_KEEP) {}
    ~LandingScope() {
        if (keep_) {
            ReturnDataWord(ctrl_, word_);
        } else {
            Tcl_DecrRefCount(word_);
        }
    }
    LandingScope(const LandingScope &) = delete;
    LandingScope &operator=(const LandingScope &) = delete;

    Tcl_Obj *word() const { return word_; }
    char *bytes() const { return reinterpret_cast<char *>(bytes_); }

private:
    TransformControl *ctrl_;
    unsigned char *bytes_ = nullptr;
    Tcl_Obj *word_;
    bool keep_;
};

// One read below of up to want raw bytes, handed to "read"; at the end of
// file below, "flush/read" once instead. The results go straight into the
// reader's buffer while nothing waits before them, the rest waits. The
// raw bytes land in a word that only this step holds: a script below may
// write, unstack or close this layer meanwhile, and then they are the
// reader's as they came, since no layer stands between them any more.
StepResult ReadStep(InputCall &call, Tcl_Channel below, int want, bool async,
                    Failure *failure) {
    TransformControl *ctrl = call.ctrl;
    LandingScope landing(ctrl, want);
    // Never more than asked for, so it fits an int.
    int got = static_cast<int>(Tcl_ReadRaw(below, landing.bytes(), want));
    if (ctrl->closed) {
        call.Keep(reinterpret_cast<unsigned char *>(landing.bytes()), got > 0 ? got : 0);
        return STEP_CLOSED;
    }
    if (got < 0) {
        int err = Tcl_GetErrno();
        if (err == EAGAIN) {
            return STEP_WOULD_BLOCK;
        }
        *failure = TakeFailure(ctrl, err);
        return STEP_FAILED_BELOW;
    }
    if (got == 0 && !Tcl_Eof(below)) {
        return async ? STEP_WOULD_BLOCK : STEP_END;
    }
    if (got == 0 && ctrl->readFlushed) {
        return STEP_END;
    }
    DeliveryScope delivery(ctrl, call.dst, want);
    call.delivery = delivery.room();
    int code;
    if (got > 0) {
        Tcl_SetByteArrayLength(landing.word(), got);
        code = InvokeCallbackWord(ctrl, OP_READ, landing.word(), RESULT_TO_BUFFER, true,
                                  failure);
    } else {
        // Sent once: after a failure the next read meets end of file.
        ctrl->readFlushed = true;
        code = InvokeCallback(ctrl, OP_FLUSH_READ, nullptr, 0, RESULT_TO_BUFFER, true,
                              failure);
    }
    call.delivery = nullptr;
    if (ctrl->closed) {
        return STEP_CLOSED;  // its result went to the rescue
    }
    call.Advance(delivery.placed());
    if (code != TCL_OK) {
        return STEP_FAILED;
    }
    return got > 0 ? STEP_PRODUCED : STEP_END;
}

// One pass: the read limit, then a step below. Both run scripts; a
// script that removed the layer ends the call, whatever the pass did.
StepResult ReadPass(InputCall &call, Tcl_Channel below, bool async, Failure *failure) {
    int want = ReadLimit(call.ctrl, call.room);
    if (call.ctrl->closed) {
        return STEP_CLOSED;
    }
    if (want == 0) {
        return STEP_LIMIT;
    }
    StepResult step = ReadStep(call, below, want, async, failure);
    if (step == STEP_PRODUCED || step == STEP_END) {
        // In blocking mode, what the read limit kept from the reader's
        // buffer waits for the next call, as the host then asks anyway;
        // results that a nested read left waiting go first.
        if (async) {
            call.TakeWaiting();
        } else if (call.delivered == 0) {
            call.TakeWaiting(want);
        }
    }
    return step;
}

// The write side of a seek: the closing bytes of "flush/write", and all
// that waits, go below before it moves. Returns 0, or the error number of
// the failure, whose cause is left for the caller as for output.
int SeekFlushWrite(TransformControl *ctrl) {
    Failure failure;
    if (InvokeCallback(ctrl, OP_FLUSH_WRITE, nullptr, 0, RESULT_TO_CHANNEL, false,
                       &failure) == TCL_OK && !ctrl->closed) {
        if (int err = DrainPending(ctrl)) {
            failure = TakeFailure(ctrl, err);
        }
    }
    return failure && !ctrl->closed ? ReportFailure(ctrl, std::move(failure)) : 0;
}

// The read side of a seek: transformed input that waits is dropped, and
// the next end of file is flushed again.
void SeekClearRead(TransformControl *ctrl) {
    InvokeCallback(ctrl, OP_CLEAR_READ, nullptr, 0, RESULT_DISCARD, false);
    if (!ctrl->closed) {
        ResultBufferClear(&ctrl->result);
        ctrl->readFlushed = false;
        ctrl->endToAnnounce = false;
    }
}

}  // namespace

void RescueInput(TransformControl *ctrl) {
    for (InputCall *call = ctrl->input; call != nullptr; call = call->outer) {
        call->Rescue();
    }
}

namespace {

// As the layer goes while it reports its last byte as not taken: the host
// writes what it still queues straight below, that byte first, which the
// layer below then skips, since this layer took it already.
void HandOverHeldByte(TransformControl *ctrl) {
    Tcl_Channel below = ctrl->self != nullptr ? Tcl_GetStackedChannel(ctrl->self) : nullptr;
    if (ctrl->heldBack == 0 || below == nullptr
            || Tcl_GetChannelType(below) != &transformChannelType) {
        return;
    }
    static_cast<TransformControl *>(Tcl_GetChannelInstanceData(below))->heldBack += ctrl->heldBack;
    ctrl->heldBack = 0;
}

// The closing calls of one layer. A script may close the channel inside
// any of them; every step checks here that the record is still open, so
// that nothing runs on a released record. The first failure is kept.
class ClosingCalls {
public:
    ClosingCalls(TransformControl *ctrl, Failure first)
            : ctrl_(ctrl), failure_(std::move(first)) {}
    ~ClosingCalls() = default;
    ClosingCalls(const ClosingCalls &) = delete;
    ClosingCalls &operator=(const ClosingCalls &) = delete;

    // Writes all that waits below, waiting for the level below if need be.
    void Drain() {
        if (!ctrl_->closed) {
            if (int err = DrainPending(ctrl_)) {
                failure_.KeepFirst(TakeFailure(ctrl_, err));
            }
        }
    }
    // A flush whose failure the close reports.
    void Flush(Operation operation, ResultDisposition disposition) {
        if (!ctrl_->closed) {
            Failure call;
            InvokeCallback(ctrl_, operation, nullptr, 0, disposition, true, &call);
            failure_.KeepFirst(std::move(call));
        }
    }
    // A delete, whose failure is ignored.
    void Delete(Operation operation) {
        if (!ctrl_->closed) {
            InvokeCallback(ctrl_, operation, nullptr, 0, RESULT_DISCARD, true);
        }
    }
    Failure Take() { return std::move(failure_); }

private:
    TransformControl *ctrl_;
    Failure failure_;
};

// Sends the closing operations the mode calls for, after a failure that
// earlier operations left; returns the first failure.
Failure SendClosingCalls(TransformControl *ctrl, Failure first) {
    ClosingCalls calls(ctrl, std::move(first));
    if (ctrl->mode & TCL_WRITABLE) {
        calls.Drain();
        // A background flush or the thread's exit may have sent it.
        if (!ctrl->tailSent) {
            ctrl->tailSent = true;
            calls.Flush(OP_FLUSH_WRITE, RESULT_TO_CHANNEL);
        }
        calls.Drain();
    }
    if ((ctrl->mode & TCL_READABLE) && !ctrl->readFlushed) {
        ctrl->readFlushed = true;
        calls.Flush(OP_FLUSH_READ, RESULT_TO_BUFFER);
    }
    if (ctrl->mode & TCL_WRITABLE) {
        calls.Delete(OP_DELETE_WRITE);
    }
    if (ctrl->mode & TCL_READABLE) {
        calls.Delete(OP_DELETE_READ);
    }
    return calls.Take();
}

// A background close reports one failure for the whole channel, whose
// layers close top down: the layers of this package below report none.
// An unstack leaves them to a close of their own.
void QuietLayersBelow(TransformControl *ctrl) {
    if (ctrl->closed || ctrl->unstacking) {
        return;
    }
    for (Tcl_Channel level = DownstreamChannel(ctrl); level != nullptr;
         level = Tcl_GetStackedChannel(level)) {
        if (Tcl_GetChannelType(level) == &transformChannelType) {
            static_cast<TransformControl *>(Tcl_GetChannelInstanceData(level))
                    ->failureReported = true;
        }
    }
}

}  // namespace

// Close operation: the host closes the channel or unstacks this layer
// (flags 0). Sends the closing operations, writes what waits, releases the
// record. Returns 0, or the error number of the first failure: a write not
// yet reported, a final write below, a failing "flush/write" or
// "flush/read"; its cause is left for the interpreter, or without one (a
// background close) goes to the background error handler. A half close is
// refused with EINVAL and changes nothing.
int TransformClose2(ClientData instanceData, Tcl_Interp *interp, int flags) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (flags != 0) {
        return EINVAL;
    }
    RecordHold hold(ctrl);
    RescueInput(ctrl);
    HandOverHeldByte(ctrl);
    CancelTimer(ctrl);
    DropStaleCause(ctrl);
    // The background error handler's interpreter must outlive the
    // record's release; a script may delete it meanwhile.
    bool background = interp == nullptr;
    Tcl_Interp *owner = background && !ThreadIsExiting() ? LiveInterp(ctrl) : nullptr;
    InterpHold ownerHold(owner);
    Failure failure = TakeKept(ctrl, &KeptFailures::write);
    failure.KeepFirst(TakeKept(ctrl, &KeptFailures::read));
    failure = SendClosingCalls(ctrl, std::move(failure));

    bool reportBackground = failure && background && !ctrl->failureReported;
    if (reportBackground) {
        QuietLayersBelow(ctrl);
        if (!InOwnThread(ctrl)) {
            ForwardBackgroundFailure(ctrl, failure);
        }
    }
    if (!ctrl->closed) {
        TransformRelease(ctrl);
        ctrl->self = nullptr;
    }
    if (failure && !background) {
        LeaveCloseFailure(interp, failure);
    }
    if (reportBackground && owner != nullptr && !Tcl_InterpDeleted(owner)) {
        LeaveBackgroundFailure(owner, failure);
    }
    return failure.code();
}

namespace {

// Whether an output call of a layer of this package at or above ctrl is
// in progress: its script ended the process, and the host's buffer that
// it was given must not be offered again.
bool OutputInProgress(const TransformControl *ctrl) {
    for (Tcl_Channel level = Tcl_GetTopChannel(ctrl->self); level != nullptr;
         level = Tcl_GetStackedChannel(level)) {
        if (Tcl_GetChannelType(level) == &transformChannelType
                && static_cast<TransformControl *>(Tcl_GetChannelInstanceData(level))
                                ->outputCalls > 0) {
            return true;
        }
        if (level == ctrl->self) {
            break;
        }
    }
    return false;
}

}  // namespace

void TransformFinishAtExit(TransformControl *ctrl) {
    RecordHold hold(ctrl);
    // A layer whose own output call is in progress is left as it is, as
    // the host leaves its own transformations then.
    if ((ctrl->mode & TCL_WRITABLE) && !ctrl->closed && ctrl->self != nullptr
            && ctrl->outputCalls == 0) {
        // What the host holds above this layer comes through first.
        if (!OutputInProgress(ctrl)) {
            Tcl_Flush(Tcl_GetTopChannel(ctrl->self));
        }
        if (!ctrl->closed) {
            DrainPending(ctrl);
        }
        if (!ctrl->closed && !ctrl->tailSent) {
            ctrl->tailSent = true;
            InvokeCallback(ctrl, OP_FLUSH_WRITE, nullptr, 0, RESULT_TO_CHANNEL, true);
            if (!ctrl->closed) {
                DrainPending(ctrl);
            }
        }
    }
    // Whatever failed has no one left to hear of it.
    ctrl->finished = true;
}

// Input operation: fills buf with up to toRead transformed bytes.
// Returns the count placed (0 = end of file) or -1 with *errorCodePtr set.
// Calls the script; the channel may be closed, or this layer unstacked,
// before it returns. In blocking mode one read below that yields bytes
// ends the call, so that an interactive peer is not waited for; in
// non-blocking mode the call goes on until the request is met, below has
// nothing more for now, or the end.
// NOLINTNEXTLINE(readability-non-const-parameter): the bytes land in buf, as unsigned char
int TransformInput(ClientData instanceData, char *buf, int toRead,
                   int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (toRead <= 0) {
        return 0;
    }
    // Held beyond the call, which leaves the record as it ends.
    RecordHold hold(ctrl);
    ctrl->endToAnnounce = false;
    InputCall call(ctrl, buf, toRead);
    call.TakeWaiting();
    bool async = (ctrl->flags & CTRL_ASYNC) != 0;
    if (call.room == 0 || ctrl->closed || (call.delivered > 0 && !async)) {
        return call.delivered;
    }
    if (call.delivered == 0) {
        if (Failure deferred = TakeKept(ctrl, &KeptFailures::read)) {
            *errorCodePtr = ReportFailure(ctrl, std::move(deferred));
            return -1;
        }
    }
    Tcl_Channel below = DownstreamChannel(ctrl);
    if (below == nullptr) {
        return call.Fail(Failure(EINVAL, nullptr), errorCodePtr);
    }
    OperationScope scope(ctrl);
    ChannelHold chanHold(ctrl->channel);
    SettleCauseForRead(ctrl);
    DataWordScope dataWord(ctrl);
    for (;;) {
        Failure failure;
        switch (ReadPass(call, below, async, &failure)) {
        case STEP_PRODUCED:
            if (call.room == 0 || (call.delivered > 0 && !async)) {
                return call.delivered;
            }
            break;
        case STEP_LIMIT:
        case STEP_END:
            return call.End();
        case STEP_WOULD_BLOCK:
            if (call.delivered > 0) {
                return call.delivered;
            }
            *errorCodePtr = EAGAIN;
            return -1;
        case STEP_CLOSED:
            return call.Removed(errorCodePtr);
        case STEP_FAILED_BELOW:
            if (call.delivered > 0) {
                // The failure stays below for the next read to meet: a
                // lower layer of this package keeps what it reported.
                LeaveBelow(below, std::move(failure));
                return call.delivered;
            }
            *errorCodePtr = ReportFailure(ctrl, std::move(failure));
            return -1;
        case STEP_FAILED:
            return call.Fail(std::move(failure), errorCodePtr);
        }
    }
}

namespace {

// Whether the caller keeps what this call refuses and the toWrite bytes
// offered are the last it holds: a layer of this package above offers its
// whole result at once, and the host may queue more behind them, which it
// offers next in any case.
bool LastOfCaller(const TransformControl *ctrl, int toWrite) {
    return AboveKeepsRefused(ctrl)
            && (Tcl_GetTopChannel(ctrl->channel) != ctrl->self
                || Tcl_OutputBuffered(ctrl->channel) <= toWrite);
}

}  // namespace

// Output operation: hands toWrite bytes to the script's "write" and its
// result to the level below. Returns the count taken, or -1 with
// *errorCodePtr set: EINVAL for a failing script (its cause goes to the
// channel's bypass area), EAGAIN while earlier output still waits for a
// non-blocking level below, else the error of the write below.
// In non-blocking mode the caller (the host's queue, a layer of this
// package) must keep a byte while output waits here, or the host stops
// flushing and a close does not wait in the background. That byte is one
// the script has not seen: the last goes to it only once the rest went
// below, so whoever offers it next passes it on once. Only where even
// that byte's output waits is a byte taken reported as not taken, and
// skipped when offered again.
int TransformOutput(ClientData instanceData, const char *buf, int toWrite,
                    int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    DropStaleCause(ctrl);
    if (Failure deferred = TakeKept(ctrl, &KeptFailures::write)) {
        return FailOutput(ctrl, std::move(deferred), ChannelHold(ctrl->channel).closing(),
                          errorCodePtr);
    }
    RecordHold hold(ctrl);
    OutputCallScope outputCall(ctrl);
    OperationScope scope(ctrl);
    ChannelHold chanHold(ctrl->channel);
    if (ResultBufferLength(&ctrl->pending) > 0) {
        // Nothing may stay behind when unstack removes the layer.
        if (int err = ctrl->unstacking ? DrainPending(ctrl) : FlushPending(ctrl)) {
            return FailOutput(ctrl, TakeFailure(ctrl, err), chanHold.closing(), errorCodePtr);
        }
        if (ResultBufferLength(&ctrl->pending) > 0) {
            *errorCodePtr = EAGAIN;
            return -1;
        }
    }
    DataWordScope dataWord(ctrl);
    int skip = ctrl->heldBack < toWrite ? ctrl->heldBack : toWrite;  // taken before
    ctrl->heldBack -= skip;
    const auto *bytes = reinterpret_cast<const unsigned char *>(buf);
    Failure failure;
    auto feed = [&](int from, int n) {
        return n <= 0 || InvokeCallback(ctrl, OP_WRITE, bytes + from, n, RESULT_TO_DOWNSTREAM,
                                        false, &failure) == TCL_OK;
    };
    // Blocking output holds nothing back and pays for none of these checks.
    bool keepLast = (ctrl->flags & CTRL_ASYNC) && !chanHold.closing() && !ctrl->unstacking
            && toWrite - skip > 1 && LastOfCaller(ctrl, toWrite);
    if (!feed(skip, toWrite - skip - (keepLast ? 1 : 0))) {
        return FailOutput(ctrl, std::move(failure), chanHold.closing(), errorCodePtr);
    }
    if (keepLast) {
        // Also where the script removed the layer: the byte is then the
        // level below's to take.
        if (ctrl->closed
                || ((ctrl->flags & CTRL_ASYNC) && ResultBufferLength(&ctrl->pending) > 0)) {
            return toWrite - 1;
        }
        if (!feed(toWrite - 1, 1)) {
            return FailOutput(ctrl, std::move(failure), chanHold.closing(), errorCodePtr);
        }
    }
    if (ctrl->closed || !(ctrl->flags & CTRL_ASYNC)) {
        return toWrite;
    }
    // A background close: these are the host's last bytes, so the closing
    // tails go out now, while the host still waits for this layer.
    bool waiting = chanHold.closing() && Tcl_GetTopChannel(ctrl->channel) == ctrl->self
            && Tcl_OutputBuffered(ctrl->channel) <= toWrite
            ? !SendClosingTails(ctrl)
            : ResultBufferLength(&ctrl->pending) > 0;
    if (!waiting || !LastOfCaller(ctrl, toWrite)) {
        return toWrite;
    }
    ctrl->heldBack++;
    if (toWrite == 1) {
        *errorCodePtr = EAGAIN;
        return -1;
    }
    return toWrite - 1;
}

// Seek operation (also serves tell, as a seek of 0 from the current
// position, which must not disturb anything). Brings both directions to a
// clean state, then moves the level below. Returns the new position, or -1;
// *errorCodePtr is always written, 0 on success. A level below that cannot
// seek refuses before any callback, as the host's own channels do: the
// host seeks by itself to drop its read-ahead when a write follows a read.
// A failing "flush/write" fails the seek before anything moves, its cause
// left as for output.
Tcl_WideInt TransformWideSeek(ClientData instanceData, Tcl_WideInt offset,
                              int seekMode, int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    Tcl_WideInt here = SeekBelow(ctrl, 0, SEEK_CUR, errorCodePtr);
    if (here < 0 || (offset == 0 && seekMode == SEEK_CUR)) {
        return here;
    }
    // A tail written below moves the position: count from where the
    // channel was before it.
    if (seekMode == SEEK_CUR
            && (offset < 0 || here <= std::numeric_limits<Tcl_WideInt>::max() - offset)) {
        offset += here;
        seekMode = SEEK_SET;
    }
    RecordHold hold(ctrl);
    ChannelHold chanHold(ctrl->channel);
    DropStaleCause(ctrl);
    int err = (ctrl->mode & TCL_WRITABLE) ? SeekFlushWrite(ctrl) : 0;
    if (err == 0 && !ctrl->closed && (ctrl->mode & TCL_READABLE)) {
        SeekClearRead(ctrl);
    }
    // The scripts may have removed the layer: it moves nothing then.
    if (ctrl->closed || err != 0) {
        *errorCodePtr = ctrl->closed ? EINVAL : err;
        return -1;
    }
    return SeekBelow(ctrl, offset, seekMode, errorCodePtr);
}

// Seek operation with a long offset, for hosts that call a level seekable
// only when it has one (8.6); it answers as the wide one does.
int TransformSeek(ClientData instanceData, long offset, int seekMode,
                  int *errorCodePtr) {
    Tcl_WideInt pos = TransformWideSeek(instanceData, offset, seekMode, errorCodePtr);
    if (pos > INT_MAX) {
        *errorCodePtr = EOVERFLOW;
        return -1;
    }
    return static_cast<int>(pos);
}

// Set option: the lower driver answers. A lower driver without options
// rejects every name as the host's own options do.
int TransformSetOption(ClientData instanceData, Tcl_Interp *interp,
                       const char *optionName, const char *value) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    Tcl_Channel below = DownstreamChannel(ctrl);
    Tcl_DriverSetOptionProc *proc =
            below == nullptr ? nullptr : Tcl_ChannelSetOptionProc(Tcl_GetChannelType(below));
    if (proc == nullptr) {
        return Tcl_BadChannelOption(interp, optionName, nullptr);
    }
    return proc(Tcl_GetChannelInstanceData(below), interp, optionName, value);
}

// Get option: the lower driver answers into dsPtr; a request for all
// options (null name) adds nothing where it has none.
int TransformGetOption(ClientData instanceData, Tcl_Interp *interp,
                       const char *optionName, Tcl_DString *dsPtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    Tcl_Channel below = DownstreamChannel(ctrl);
    Tcl_DriverGetOptionProc *proc =
            below == nullptr ? nullptr : Tcl_ChannelGetOptionProc(Tcl_GetChannelType(below));
    if (proc == nullptr) {
        return optionName == nullptr ? TCL_OK
                                     : Tcl_BadChannelOption(interp, optionName, nullptr);
    }
    return proc(Tcl_GetChannelInstanceData(below), interp, optionName, dsPtr);
}

// Watch operation: the host's interest in events. Forwarded to the lower
// driver; while transformed input waits and readable events are wanted, a
// timer keeps announcing it, since the level below has nothing to report.
void TransformWatch(ClientData instanceData, int mask) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (ctrl->closed) {
        return;
    }
    ctrl->watchMask = mask;
    // Passed on even when unchanged: a lower layer announces the input
    // that waits in it only when asked again.
    ForwardInterest(ctrl, true);
    if ((mask & TCL_READABLE) && InputToAnnounce(ctrl) && ctrl->timer == nullptr) {
        ArmTimer(ctrl);
    }
}

// Get handle: the OS handle of the level below.
int TransformGetHandle(ClientData instanceData, int direction,
                       ClientData *handlePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    Tcl_Channel below = DownstreamChannel(ctrl);
    return below == nullptr ? TCL_ERROR : Tcl_GetChannelHandle(below, direction, handlePtr);
}

// Block mode: records the mode. The host sets every level of the stack
// itself, so nothing is forwarded. Always 0.
int TransformBlockMode(ClientData instanceData, int mode) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (mode == TCL_MODE_NONBLOCKING) {
        ctrl->flags |= CTRL_ASYNC;
    } else {
        ctrl->flags &= ~CTRL_ASYNC;
    }
    return 0;
}

// Handler: an event of the level below on its way up. A readable one
// restarts the delivery timer; writes waiting output when the level below
// can take it, and returns the events to pass on to the levels above.
int TransformHandler(ClientData instanceData, int interestMask) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (ctrl->closed) {
        return interestMask;
    }
    if ((interestMask & TCL_WRITABLE) && ResultBufferLength(&ctrl->pending) > 0) {
        if (int err = FlushPending(ctrl)) {
            // The bytes cannot go anywhere; the next output or the close
            // reports why.
            KeepFailure(ctrl, &KeptFailures::write, TakeFailure(ctrl, err));
            ResultBufferClear(&ctrl->pending);
            ForwardInterest(ctrl);
        }
        if (!(ctrl->watchMask & TCL_WRITABLE)) {
            interestMask &= ~TCL_WRITABLE;
        }
    }
    // Only a readable event reaches the reader: a level below that is
    // always writable would otherwise keep the timer from ever firing.
    if (interestMask & TCL_READABLE) {
        CancelTimer(ctrl);
        if (InputToAnnounce(ctrl)) {
            ArmTimer(ctrl);
        }
    }
    return interestMask;
}

// Thread action: the host cuts the channel from the current thread
// (before a close, an unstack, or a move to another thread) or splices it
// into the current thread (as it is stacked, or after a move).
void TransformThreadAction(ClientData instanceData, int action) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (action == TCL_CHANNEL_THREAD_REMOVE) {
        WithdrawInterest(ctrl);
        LeaveThread(ctrl);
    } else {
        EnterThread(ctrl);
        if (!ctrl->closed) {
            ForwardInterest(ctrl);
        }
    }
}

// Timer: announces waiting transformed input as a readable event of this
// layer. The handlers it runs may close the channel: the record is not
// touched after the notification.
void TransformTimerHandler(ClientData clientData) {
    auto *ctrl = static_cast<TransformControl *>(clientData);
    ctrl->timer = nullptr;
    Tcl_NotifyChannel(ctrl->self, TCL_READABLE);
}

const Tcl_ChannelType transformChannelType = {
    "transform",            // typeName
    // NOLINTBEGIN(cppcoreguidelines-pro-type-cstyle-cast): the casts are in the host's macros
    TCL_CHANNEL_VERSION_5,  // version
    TCL_CLOSE2PROC,         // closeProc: close goes through close2Proc
    // NOLINTEND(cppcoreguidelines-pro-type-cstyle-cast)
    TransformInput,         // inputProc
    TransformOutput,        // outputProc
    TAVO_SEEK_PROC,         // seekProc
    TransformSetOption,     // setOptionProc
    TransformGetOption,     // getOptionProc
    TransformWatch,         // watchProc
    TransformGetHandle,     // getHandleProc
    TransformClose2,        // close2Proc
    TransformBlockMode,     // blockModeProc
    nullptr,                // flushProc
    TransformHandler,       // handlerProc
    TransformWideSeek,      // wideSeekProc
    TransformThreadAction,  // threadActionProc
    nullptr,                // truncateProc
};
