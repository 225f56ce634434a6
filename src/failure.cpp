// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// failure.cpp: why an operation failed, and how the cause reaches the
// Tcl command that drove it.
//
// The host takes the cause of a channel operation's failure from bypass
// areas: the channel's after input, output and seek, the interpreter's
// after a close. The channel's area is one for the whole stack, so a cause
// that a lower layer leaves there reaches the caller through the layers
// above as it is. A C caller still sees the error number alone.

#include "tavoInt.h"

#include <cerrno>

Tcl_Obj *PosixCause(int err, const char *message) {
    Tcl_SetErrno(err);
    Tcl_Obj *errorCode[] = {Tcl_NewStringObj("POSIX", -1), Tcl_NewStringObj(Tcl_ErrnoId(), -1),
                            Tcl_NewStringObj(Tcl_ErrnoMsg(err), -1)};
    Tcl_Obj *options[] = {Tcl_NewStringObj("-code", -1), Tcl_NewIntObj(TCL_ERROR),
                          Tcl_NewStringObj("-level", -1), Tcl_NewIntObj(0),
                          Tcl_NewStringObj("-errorcode", -1), Tcl_NewListObj(3, errorCode),
                          Tcl_NewStringObj(message, -1)};
    return Tcl_NewListObj(7, options);
}

Failure ScriptFailure(Tcl_Interp *interp, int code, Operation operation) {
    if (code != TCL_ERROR) {
        // Other codes mean nothing to a channel: an error, with what the
        // script returned as its message.
        Tcl_Obj *message = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(message);
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_GetCharLength(message) > 0
                ? message : Tcl_ObjPrintf("command returned bad code: %d", code));
        Tcl_DecrRefCount(message);
    }
    Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf(
            "\n    (transform operation \"%s\")", operationNames[operation]));
    Tcl_Obj *cause = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_ListObjAppendElement(nullptr, cause, Tcl_GetObjResult(interp));
    return Failure(EINVAL, cause);
}

namespace {

// What waits in the channel's bypass area, taken out of it; one reference
// for the caller, or null.
Tcl_Obj *TakeChannelCause(TransformControl *ctrl) {
    Tcl_Obj *cause = nullptr;
    if (ctrl->self != nullptr) {
        Tcl_GetChannelError(ctrl->self, &cause);
    }
    return cause;
}

}  // namespace

Failure TakeFailure(TransformControl *ctrl, int err) {
    Tcl_Obj *cause = TakeChannelCause(ctrl);
    Failure failure(err, cause);
    if (cause != nullptr) {
        Tcl_DecrRefCount(cause);
    }
    return failure;
}

void DropStaleCause(TransformControl *ctrl) {
    if (Tcl_Obj *stale = TakeChannelCause(ctrl)) {
        Tcl_DecrRefCount(stale);
    }
}

void SettleCauseForRead(TransformControl *ctrl) {
    Tcl_Obj *stale = TakeChannelCause(ctrl);
    if (stale == nullptr) {
        return;
    }
    if (ctrl->kept != nullptr && stale == ctrl->kept->left.cause) {
        KeepFailure(ctrl, &KeptFailures::write, TakeKept(ctrl, &KeptFailures::left));
    }
    Tcl_DecrRefCount(stale);
}

int ReportWriteFailure(TransformControl *ctrl, Failure failure) {
    TakeKept(ctrl, &KeptFailures::left);
    if (failure.cause() != nullptr && ctrl->self != nullptr) {
        KeepFailure(ctrl, &KeptFailures::left, Failure(failure.code(), failure.cause()));
    }
    return ReportFailure(ctrl, std::move(failure));
}

int ReportFailure(TransformControl *ctrl, Failure failure) {
    if (failure.cause() != nullptr && ctrl->self != nullptr) {
        Tcl_SetChannelError(ctrl->self, failure.cause());
    }
    return failure ? failure.code() : EINVAL;
}

void LeaveCloseFailure(Tcl_Interp *interp, const Failure &failure) {
    Tcl_Obj *first = nullptr;
    Tcl_GetChannelErrorInterp(interp, &first);
    if (first != nullptr) {
        Tcl_SetChannelErrorInterp(interp, first);
        Tcl_DecrRefCount(first);
        return;
    }
    if (failure.cause() != nullptr) {
        Tcl_SetChannelErrorInterp(interp, failure.cause());
        return;
    }
    // The host drops a stacked level's close result: without this, the
    // error would not reach the script as a plain channel's does.
    Tcl_SetChannelErrorInterp(interp, PosixCause(failure.code(), Tcl_ErrnoMsg(failure.code())));
}

void SetFailureResult(Tcl_Interp *interp, const Failure &failure) {
    Tcl_Obj *cause = failure.cause() != nullptr
            ? failure.cause()
            : PosixCause(failure.code(), Tcl_ErrnoMsg(failure.code()));
    Tcl_IncrRefCount(cause);
    // The cause is the return options of the error followed by its message.
    Tcl_Size n = 0;
    Tcl_Obj **words = nullptr;
    if (Tcl_ListObjGetElements(nullptr, cause, &n, &words) == TCL_OK && n % 2 == 1) {
        Tcl_Obj *options = Tcl_NewListObj(n - 1, words);
        Tcl_IncrRefCount(options);
        Tcl_SetObjResult(interp, words[n - 1]);
        Tcl_SetReturnOptions(interp, options);
        Tcl_DecrRefCount(options);
    } else {
        Tcl_SetObjResult(interp, cause);
    }
    Tcl_DecrRefCount(cause);
}

void LeaveBackgroundFailure(Tcl_Interp *interp, const Failure &failure) {
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    SetFailureResult(interp, failure);
    Tcl_BackgroundError(interp);
    Tcl_RestoreInterpState(interp, state);
}

void DeferFailure(DeferredFailure *slot, Failure failure) {
    if (slot->code != 0 || !failure) {
        return;
    }
    slot->code = failure.code();
    slot->cause = failure.cause();
    if (slot->cause != nullptr) {
        Tcl_IncrRefCount(slot->cause);
    }
}

Failure TakeDeferred(DeferredFailure *slot) {
    Failure failure(slot->code, slot->cause);
    ClearDeferred(slot);
    return failure;
}

void ClearDeferred(DeferredFailure *slot) {
    if (slot->cause != nullptr) {
        Tcl_DecrRefCount(slot->cause);
    }
    slot->code = 0;
    slot->cause = nullptr;
}

void KeepFailure(TransformControl *ctrl, KeptSlot slot, Failure failure) {
    if (!failure) {
        return;
    }
    if (ctrl->kept == nullptr) {
        ctrl->kept = static_cast<KeptFailures *>(TavoAlloc(sizeof(KeptFailures)));
        *ctrl->kept = KeptFailures{};
    }
    DeferFailure(&(ctrl->kept->*slot), std::move(failure));
}

Failure TakeKept(TransformControl *ctrl, KeptSlot slot) {
    return ctrl->kept == nullptr ? Failure() : TakeDeferred(&(ctrl->kept->*slot));
}

void DetachKept(TransformControl *ctrl) {
    if (ctrl->kept != nullptr) {
        DetachDeferred(&ctrl->kept->write);
        DetachDeferred(&ctrl->kept->read);
        // Its cause is known by identity, which a copy loses.
        ClearDeferred(&ctrl->kept->left);
    }
}

void ReleaseKept(TransformControl *ctrl) {
    if (ctrl->kept != nullptr) {
        ClearDeferred(&ctrl->kept->write);
        ClearDeferred(&ctrl->kept->read);
        ClearDeferred(&ctrl->kept->left);
        TavoFree(ctrl->kept);
        ctrl->kept = nullptr;
    }
}

void DetachDeferred(DeferredFailure *slot) {
    if (slot->cause != nullptr) {
        Tcl_Obj *copy = Tcl_NewStringObj(Tcl_GetString(slot->cause), -1);
        Tcl_IncrRefCount(copy);
        Tcl_DecrRefCount(slot->cause);
        slot->cause = copy;
    }
}
