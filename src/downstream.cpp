// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// downstream.cpp: the glue to the level directly below a transformation.
//
// Bytes go down with Tcl_WriteRaw (Tcl_Write acts on the top of the stack
// and would re-enter this layer); seek, blocking mode and event interest go
// to the lower driver's own procedures for the same reason. Transformed
// output that a non-blocking level below does not take waits in `pending`,
// in order, until it does.

#include "tavoInt.h"

// Passes the interest on to the lower driver: the host's, plus writable
// while transformed output waits for the level below to take it. Only a
// change is passed on, unless renew asks for the interest to be renewed
// in a layer below.
void ForwardInterest(TransformControl *ctrl, bool renew) {
    int mask = ctrl->watchMask;
    if (ResultBufferLength(&ctrl->pending) > 0) {
        mask |= TCL_WRITABLE;
    }
    bool unchanged = mask == ctrl->forwardedMask;
    if (unchanged && (!renew || mask == 0)) {
        return;
    }
    Tcl_Channel below = DownstreamChannel(ctrl);
    // Only a layer below has input of its own to announce again; a driver
    // is told of changes alone, as the host tells it.
    if (below == nullptr || (unchanged && Tcl_GetStackedChannel(below) == nullptr)) {
        return;
    }
    ctrl->forwardedMask = mask;
    if (Tcl_DriverWatchProc *watch = Tcl_ChannelWatchProc(Tcl_GetChannelType(below))) {
        watch(Tcl_GetChannelInstanceData(below), mask);
    }
}

// The interest passed below belongs to this thread's notifier: a channel
// cut from the thread takes it back, so that the level below raises no
// event here for a channel that another thread now drives (waiting output
// would be written from both).
void WithdrawInterest(TransformControl *ctrl) {
    Tcl_Channel below = DownstreamChannel(ctrl);
    if (below != nullptr && ctrl->forwardedMask > 0) {
        if (Tcl_DriverWatchProc *watch = Tcl_ChannelWatchProc(Tcl_GetChannelType(below))) {
            watch(Tcl_GetChannelInstanceData(below), 0);
        }
    }
    ctrl->forwardedMask = -1;
}

namespace {

// Writes up to n bytes below, in pieces that the lower driver's int count
// takes whole: the host cuts a larger length to it. Returns how many were
// taken, fewer where a non-blocking level below refuses the rest, or -1
// with *err set when the write failed.
Tcl_Size WriteInPieces(Tcl_Channel below, const unsigned char *bytes, Tcl_Size n, int *err) {
    Tcl_Size taken = 0;
    while (taken < n) {
        Tcl_Size piece = n - taken < WRITE_PIECE ? n - taken : WRITE_PIECE;
        Tcl_Size written = Tcl_WriteRaw(below, reinterpret_cast<const char *>(bytes + taken),
                                        piece);
        if (written < 0) {
            *err = Tcl_GetErrno();
            return *err == EAGAIN ? taken : -1;
        }
        if (written == 0) {
            break;
        }
        taken += written;
    }
    return taken;
}

}  // namespace

// Writes what waits in `pending` as far as the level below takes it now.
// Returns 0, or the host's error number of a failed write.
int FlushPending(TransformControl *ctrl) {
    Tcl_Channel below = DownstreamChannel(ctrl);
    if (below == nullptr) {
        return EINVAL;
    }
    ResultBuffer *p = &ctrl->pending;
    if (ResultBufferLength(p) > 0) {
        int err = 0;
        Tcl_Size written = WriteInPieces(below, ResultBufferData(p), ResultBufferLength(p), &err);
        if (written < 0) {
            // A failing level below may have taken part of them (a lower
            // layer passes on what its script made before the fault):
            // offering them again would double those. Dropped, as the host
            // drops a buffer whose write failed.
            ResultBufferClear(p);
            ForwardInterest(ctrl);
            return err;
        }
        ResultBufferDiscard(p, written);
    }
    ForwardInterest(ctrl);
    return 0;
}

// Writes transformed bytes below, after any that still wait. What a
// non-blocking level below does not take now is kept, in order.
// Returns 0 or an error number.
int WriteBelow(TransformControl *ctrl, const unsigned char *bytes, Tcl_Size n) {
    if (ResultBufferLength(&ctrl->pending) > 0) {
        if (int err = FlushPending(ctrl)) {
            return err;
        }
    }
    if (ResultBufferLength(&ctrl->pending) == 0) {
        Tcl_Channel below = DownstreamChannel(ctrl);
        if (below == nullptr) {
            return EINVAL;
        }
        int err = 0;
        Tcl_Size written = WriteInPieces(below, bytes, n, &err);
        if (written < 0) {
            return err;
        }
        bytes += written;
        n -= written;
    }
    if (n > 0) {
        if (!ResultBufferAppend(&ctrl->pending, bytes, n)) {
            return ENOMEM;
        }
        ForwardInterest(ctrl);
    }
    return 0;
}

namespace {

// Sets the blocking mode of every level below, as the host does for the
// whole stack.
void SetModeBelow(TransformControl *ctrl, int mode) {
    for (Tcl_Channel c = DownstreamChannel(ctrl); c != nullptr;
         c = Tcl_GetStackedChannel(c)) {
        if (Tcl_DriverBlockModeProc *proc =
                Tcl_ChannelBlockModeProc(Tcl_GetChannelType(c))) {
            proc(Tcl_GetChannelInstanceData(c), mode);
        }
    }
}

}  // namespace

// Writes everything that waits, waiting for the level below if need be:
// before a seek moves it and before a close or unstack ends this layer.
// While the thread exits, what the level below does not take at once is
// dropped, as the host drops a non-blocking channel's queued output then.
int DrainPending(TransformControl *ctrl) {
    if (ResultBufferLength(&ctrl->pending) == 0) {
        return 0;
    }
    if (ThreadIsExiting()) {
        int err = FlushPending(ctrl);
        ResultBufferClear(&ctrl->pending);
        return err;
    }
    bool async = (ctrl->flags & CTRL_ASYNC) != 0;
    if (async) {
        SetModeBelow(ctrl, TCL_MODE_BLOCKING);
    }
    // A blocking level below takes what it is given, but a reflected
    // channel may still refuse a few times; one that only refuses fails.
    int err = 0;
    for (int refusals = 0; err == 0 && ResultBufferLength(&ctrl->pending) > 0;) {
        Tcl_Size before = ResultBufferLength(&ctrl->pending);
        err = FlushPending(ctrl);
        if (ResultBufferLength(&ctrl->pending) < before) {
            refusals = 0;
        } else if (++refusals == DRAIN_REFUSALS) {
            err = EIO;
        }
    }
    if (async) {
        SetModeBelow(ctrl, TCL_MODE_NONBLOCKING);
    }
    return err;
}

bool AboveKeepsRefused(const TransformControl *ctrl) {
    Tcl_Channel level = Tcl_GetTopChannel(ctrl->channel);
    if (level == ctrl->self) {
        return true;
    }
    while (level != nullptr && Tcl_GetStackedChannel(level) != ctrl->self) {
        level = Tcl_GetStackedChannel(level);
    }
    return level != nullptr && Tcl_GetChannelType(level) == &transformChannelType;
}

bool SendClosingTails(TransformControl *top) {
    for (Tcl_Channel level = top->self;
         level != nullptr && Tcl_GetChannelType(level) == &transformChannelType;
         level = Tcl_GetStackedChannel(level)) {
        auto *ctrl = static_cast<TransformControl *>(Tcl_GetChannelInstanceData(level));
        RecordHold hold(ctrl);
        if (ResultBufferLength(&ctrl->pending) > 0) {
            FlushPending(ctrl);
        }
        if (ctrl->closed || ResultBufferLength(&ctrl->pending) > 0) {
            return false;
        }
        if (!ctrl->tailSent && (ctrl->mode & TCL_WRITABLE)) {
            ctrl->tailSent = true;
            Failure failure;
            InvokeCallback(ctrl, OP_FLUSH_WRITE, nullptr, 0, RESULT_TO_CHANNEL, true, &failure);
            // The close operation reports it: no caller is left here.
            KeepFailure(ctrl, &KeptFailures::write, std::move(failure));
            if (ctrl->closed || ResultBufferLength(&ctrl->pending) > 0) {
                return false;
            }
        }
    }
    return true;
}

Tcl_WideInt SeekBelow(TransformControl *ctrl, Tcl_WideInt offset, int seekMode,
                      int *errorCodePtr) {
    Tcl_Channel below = DownstreamChannel(ctrl);
    int err = EINVAL;
    Tcl_WideInt pos = below == nullptr
            ? -1
            : SeekDriver(Tcl_GetChannelType(below), Tcl_GetChannelInstanceData(below),
                         offset, seekMode, &err);
    *errorCodePtr = pos < 0 ? err : 0;
    return pos < 0 ? -1 : pos;
}
