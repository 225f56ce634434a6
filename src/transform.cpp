// transform.cpp: the transformation channel's operations and its type.
//
// One level of type transformChannelType per transformation. The host calls
// the operations below with the TransformControl as instance data; they
// reach the script through InvokeCallback (callback.cpp) and the level
// below through downstream.cpp.
//
// Every operation that calls the script holds the record (RecordHold) and,
// outside close, one reference on the channel (ChannelHold): a script may
// close or unstack its own channel, and the operation must find its record
// intact afterwards and stop routing once `closed` is set.

#include "tavoInt.h"

#include <cerrno>
#include <climits>

namespace {

// Opens the reader's buffer to the results of one callback.
class DeliveryScope {
public:
    DeliveryScope(TransformControl *ctrl, unsigned char *dst, int room)
            : ctrl_(ctrl), outer_(ctrl->delivery), room_{dst, room, 0} {
        ctrl_->delivery = &room_;
    }
    ~DeliveryScope() { ctrl_->delivery = outer_; }
    DeliveryScope(const DeliveryScope &) = delete;
    DeliveryScope &operator=(const DeliveryScope &) = delete;

    // No more than the room given, so it fits the int it came from.
    int placed() const { return static_cast<int>(room_.placed); }

private:
    TransformControl *ctrl_;
    Delivery *outer_;
    Delivery room_;
};

// Hands out up to n waiting transformed bytes; never more than n.
int TakeWaiting(TransformControl *ctrl, unsigned char *dst, int n) {
    return static_cast<int>(ResultBufferTake(&ctrl->result, dst, n));
}

// Why an operation that needs the script fails in a thread the channel
// moved to: the script is not called there. EINVAL, with the reason for
// the Tcl level.
Failure ForeignFailure() {
    return Failure(EINVAL, PosixCause(EINVAL, "transformation belongs to another thread"));
}

}  // namespace

// Close operation: the host closes the channel or unstacks this layer
// (flags 0). Sends the closing operations, writes what waits, releases the
// record. Returns 0, or the error number of the first failure: a write not
// yet reported, a final write below, a failing "flush/write" or
// "flush/read"; its cause is left for the interpreter. A half close is
// refused with EINVAL and changes nothing.
int TransformClose2(ClientData instanceData, Tcl_Interp *interp, int flags) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (flags != 0) {
        return EINVAL;
    }
    RecordHold hold(ctrl);
    CancelTimer(ctrl);
    DropStaleCause(ctrl);
    Failure failure = TakeWriteFailure(ctrl);
    auto flushCall = [ctrl, &failure](Operation operation, ResultDisposition disposition) {
        Failure call;
        InvokeCallback(ctrl, operation, nullptr, 0, disposition, true, &call);
        failure.KeepFirst(std::move(call));
    };
    if (ctrl->mode & TCL_WRITABLE) {
        if (int err = DrainPending(ctrl)) {
            failure.KeepFirst(TakeFailure(ctrl, err));
        }
        flushCall(OP_FLUSH_WRITE, RESULT_TO_CHANNEL);
        if (!ctrl->closed) {
            if (int err = DrainPending(ctrl)) {
                failure.KeepFirst(TakeFailure(ctrl, err));
            }
        }
    }
    if ((ctrl->mode & TCL_READABLE) && !ctrl->readFlushed) {
        ctrl->readFlushed = 1;
        flushCall(OP_FLUSH_READ, RESULT_TO_BUFFER);
    }
    if (ctrl->mode & TCL_WRITABLE) {
        InvokeCallback(ctrl, OP_DELETE_WRITE, nullptr, 0, RESULT_DISCARD, true);
    }
    if (ctrl->mode & TCL_READABLE) {
        InvokeCallback(ctrl, OP_DELETE_READ, nullptr, 0, RESULT_DISCARD, true);
    }
    if (!ctrl->closed) {
        TransformRelease(ctrl);
        ctrl->self = nullptr;
    }
    if (failure && interp != nullptr) {
        LeaveCloseFailure(interp, failure);
    }
    return failure.code();
}

// Input operation: fills buf with up to toRead transformed bytes.
// Returns the count placed (0 = end of file) or -1 with *errorCodePtr set.
// Calls the script; the channel may be closed before it returns.
int TransformInput(ClientData instanceData, char *buf, int toRead,
                   int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (toRead <= 0) {
        return 0;
    }
    auto *pos = reinterpret_cast<unsigned char *>(buf);
    int outstanding = toRead;
    int delivered = TakeWaiting(ctrl, pos, outstanding);
    if (delivered > 0 || ctrl->closed) {
        // Return what is here rather than wait below for more.
        return delivered;
    }
    if (!InOwnThread(ctrl)) {
        *errorCodePtr = ReportFailure(ctrl, ForeignFailure());
        return -1;
    }
    Tcl_Channel below = DownstreamChannel(ctrl);
    if (below == nullptr) {
        *errorCodePtr = EINVAL;
        return -1;
    }
    RecordHold hold(ctrl);
    ChannelHold chanHold(ctrl->channel);
    DropStaleCause(ctrl);
    DataWordScope dataWord(ctrl);
    for (;;) {
        InvokeCallback(ctrl, OP_QUERY_MAX_READ, nullptr, 0, RESULT_TO_READ_LIMIT, true);
        if (ctrl->closed) {
            *errorCodePtr = EINVAL;
            return -1;
        }
        if (ctrl->maxRead >= 0 && ctrl->maxRead < outstanding) {
            outstanding = ctrl->maxRead;
        }
        if (outstanding == 0) {
            return 0;
        }
        // Raw bytes land in the next data word where one is to hand, else
        // in the reader's buffer, which the result then overwrites.
        unsigned char *raw = RawLanding(ctrl, outstanding);
        if (raw == nullptr) {
            raw = pos;
        }
        // Never more than asked for, so it fits an int.
        int got = static_cast<int>(
                Tcl_ReadRaw(below, reinterpret_cast<char *>(raw), outstanding));
        if (got < 0) {
            *errorCodePtr = Tcl_GetErrno();
            return -1;
        }
        int placed = 0;
        if (got > 0 || Tcl_Eof(below)) {
            if (got == 0) {
                if (ctrl->readFlushed) {
                    return 0;
                }
                // Sent once: after a failure the next read meets end of file.
                ctrl->readFlushed = 1;
            }
            DeliveryScope delivery(ctrl, pos, outstanding);
            Failure failure;
            int code = got > 0
                    ? InvokeCallback(ctrl, OP_READ, raw, got, RESULT_TO_BUFFER, true, &failure)
                    : InvokeCallback(ctrl, OP_FLUSH_READ, nullptr, 0, RESULT_TO_BUFFER, true,
                                     &failure);
            if (ctrl->closed) {
                *errorCodePtr = EINVAL;
                return -1;
            }
            if (code != TCL_OK) {
                *errorCodePtr = ReportFailure(ctrl, std::move(failure));
                return -1;
            }
            placed = delivery.placed();
            if (got == 0 && placed == 0 && ResultBufferLength(&ctrl->result) == 0) {
                return 0;
            }
        } else if (ctrl->flags & CTRL_ASYNC) {
            *errorCodePtr = EAGAIN;
            return -1;
        } else {
            return 0;
        }
        delivered = placed > 0 ? placed : TakeWaiting(ctrl, pos, outstanding);
        if (delivered > 0) {
            return delivered;
        }
    }
}

// Output operation: hands toWrite bytes to the script's "write" and its
// result to the level below. Returns toWrite, or -1 with *errorCodePtr set:
// EINVAL for a failing script (its cause goes to the channel's bypass
// area), EAGAIN while earlier output still waits for a non-blocking level
// below, else the error of the write below.
int TransformOutput(ClientData instanceData, const char *buf, int toWrite,
                    int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    DropStaleCause(ctrl);
    if (Failure deferred = TakeWriteFailure(ctrl)) {
        *errorCodePtr = ReportFailure(ctrl, std::move(deferred));
        return -1;
    }
    if (!InOwnThread(ctrl)) {
        Failure failure = ForeignFailure();
        if (ChannelHold(ctrl->channel).closing()) {
            // The host ignores a failed flush at close: the close
            // operation reports it.
            DeferWriteFailure(ctrl, Failure(failure.code(), failure.cause()));
        }
        *errorCodePtr = ReportFailure(ctrl, std::move(failure));
        return -1;
    }
    if (ResultBufferLength(&ctrl->pending) > 0) {
        // Nothing may stay behind when unstack removes the layer.
        if (int err = ctrl->unstacking ? DrainPending(ctrl) : FlushPending(ctrl)) {
            *errorCodePtr = ReportFailure(ctrl, TakeFailure(ctrl, err));
            return -1;
        }
        if (ResultBufferLength(&ctrl->pending) > 0) {
            *errorCodePtr = EAGAIN;
            return -1;
        }
    }
    RecordHold hold(ctrl);
    ChannelHold chanHold(ctrl->channel);
    DataWordScope dataWord(ctrl);
    Failure failure;
    if (InvokeCallback(ctrl, OP_WRITE, reinterpret_cast<const unsigned char *>(buf),
                       toWrite, RESULT_TO_DOWNSTREAM, false, &failure) != TCL_OK) {
        if (chanHold.closing() && !ctrl->closed) {
            // The host ignores a failed flush at close: the close operation
            // reports it. A layer above that wrote these bytes takes the
            // cause from the channel too.
            DeferWriteFailure(ctrl, Failure(failure ? failure.code() : EINVAL,
                                            failure.cause()));
        }
        *errorCodePtr = ReportFailure(ctrl, std::move(failure));
        return -1;
    }
    return toWrite;
}

// Seek operation (also serves tell, as a seek of 0 from the current
// position, which must not disturb anything). Brings both directions to a
// clean state, then moves the level below. Returns the new position, or -1;
// *errorCodePtr is always written, 0 on success. A failing "flush/write"
// fails the seek before anything moves, its cause left as for output.
Tcl_WideInt TransformWideSeek(ClientData instanceData, Tcl_WideInt offset,
                              int seekMode, int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (offset == 0 && seekMode == SEEK_CUR) {
        return SeekBelow(ctrl, offset, seekMode, errorCodePtr);
    }
    if (!InOwnThread(ctrl)) {
        *errorCodePtr = ReportFailure(ctrl, ForeignFailure());
        return -1;
    }
    RecordHold hold(ctrl);
    ChannelHold chanHold(ctrl->channel);
    DropStaleCause(ctrl);
    if (ctrl->mode & TCL_WRITABLE) {
        Failure failure;
        if (InvokeCallback(ctrl, OP_FLUSH_WRITE, nullptr, 0, RESULT_TO_CHANNEL, false,
                           &failure) == TCL_OK && !ctrl->closed) {
            if (int err = DrainPending(ctrl)) {
                failure = TakeFailure(ctrl, err);
            }
        }
        if (failure || ctrl->closed) {
            *errorCodePtr = ctrl->closed ? EINVAL : ReportFailure(ctrl, std::move(failure));
            return -1;
        }
    }
    if (ctrl->mode & TCL_READABLE) {
        InvokeCallback(ctrl, OP_CLEAR_READ, nullptr, 0, RESULT_DISCARD, false);
        if (ctrl->closed) {
            *errorCodePtr = EINVAL;
            return -1;
        }
        ResultBufferClear(&ctrl->result);
        ctrl->readFlushed = 0;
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
    ForwardInterest(ctrl);
    if ((mask & TCL_READABLE) && ResultBufferLength(&ctrl->result) > 0
            && ctrl->timer == nullptr) {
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
            DeferWriteFailure(ctrl, TakeFailure(ctrl, err));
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
        if (ResultBufferLength(&ctrl->result) > 0) {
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
        LeaveThread(ctrl);
    } else {
        EnterThread(ctrl);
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
    TCL_CHANNEL_VERSION_5,  // version
    TCL_CLOSE2PROC,         // closeProc: close goes through close2Proc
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
