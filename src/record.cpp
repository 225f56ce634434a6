// record.cpp: the life of a transformation's record, from the moment it
// is filled to its release, and what it keeps registered with the host
// meanwhile (the interpreter's deletion callback, the thread's exit
// handler, the delivery timer).

#include "tavoInt.h"

Tcl_Channel DownstreamChannel(const TransformControl *ctrl) {
    return ctrl->self == nullptr ? nullptr : Tcl_GetStackedChannel(ctrl->self);
}

namespace {

void InterpDeleted(ClientData clientData, Tcl_Interp *) {
    // The interpreter goes before the channel: evaluate nothing from now on.
    static_cast<TransformControl *>(clientData)->interp = nullptr;
}

void ThreadExiting(ClientData clientData) {
    // Channels close next, with no event loop left to read a pipe's other
    // end: a close must not wait for the level below then.
    static_cast<TransformControl *>(clientData)->finalizing = true;
}

}  // namespace

void CancelTimer(TransformControl *ctrl) {
    if (ctrl->timer != nullptr) {
        Tcl_DeleteTimerHandler(ctrl->timer);
        ctrl->timer = nullptr;
    }
}

void ArmTimer(TransformControl *ctrl) {
    ctrl->timer = Tcl_CreateTimerHandler(DELIVERY_DELAY_MS,
                                         TransformTimerHandler, ctrl);
}

void TransformInit(TransformControl *ctrl, Tcl_Interp *interp, Tcl_Channel chan,
                   int mode, int flags, Tcl_Obj *command) {
    *ctrl = TransformControl{};
    ctrl->channel = chan;
    ctrl->flags = flags;
    ctrl->mode = mode;
    ctrl->maxRead = DEFAULT_MAX_READ;
    // The lower driver's interest is unknown: the first one is passed on,
    // whatever it is.
    ctrl->forwardedMask = -1;
    ctrl->interp = interp;
    ctrl->command = command;
    Tcl_IncrRefCount(command);
    ResultBufferInit(&ctrl->result);
    ResultBufferInit(&ctrl->pending);
    ctrl->byteArrayType = ByteArrayType();
    ctrl->words = InterpWordsFor(interp);
    Tcl_CallWhenDeleted(interp, InterpDeleted, ctrl);
    Tcl_CreateThreadExitHandler(ThreadExiting, ctrl);
}

void TransformRelease(TransformControl *ctrl) {
    ctrl->closed = true;
    CancelTimer(ctrl);
    ResultBufferClear(&ctrl->result);
    ResultBufferClear(&ctrl->pending);
    if (ctrl->command != nullptr) {
        Tcl_DecrRefCount(ctrl->command);
        ctrl->command = nullptr;
    }
    ReleaseDataWord(ctrl);
    if (ctrl->writeCause != nullptr) {
        Tcl_DecrRefCount(ctrl->writeCause);
        ctrl->writeCause = nullptr;
    }
    if (ctrl->interp != nullptr) {
        Tcl_DontCallWhenDeleted(ctrl->interp, InterpDeleted, ctrl);
        ctrl->interp = nullptr;
    }
    Tcl_DeleteThreadExitHandler(ThreadExiting, ctrl);
}
