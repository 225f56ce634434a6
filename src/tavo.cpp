// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// tavo.cpp: package initialisation and the commands transform and unstack.

#include "tavoInt.h"

#include <cstring>

#if defined(_WIN32)
#define TAVO_EXPORT extern "C" __declspec(dllexport)
#else
#define TAVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Whether the channel is in non-blocking mode.
bool IsNonBlocking(Tcl_Channel chan) {
    Tcl_DString value;
    Tcl_DStringInit(&value);
    Tcl_GetChannelOption(nullptr, chan, "-blocking", &value);
    bool async = Tcl_DStringValue(&value)[0] == '0';
    Tcl_DStringFree(&value);
    return async;
}

// A fresh record for a transformation of chan, before it is stacked. Its
// blocking mode is the channel's at this moment.
TransformControl *NewTransform(Tcl_Interp *interp, Tcl_Channel chan, int mode,
                               Tcl_Obj *command) {
    auto *ctrl = static_cast<TransformControl *>(TavoAttemptAlloc(sizeof(TransformControl)));
    if (ctrl == nullptr) {
        return nullptr;
    }
    TransformInit(ctrl, interp, chan, mode, IsNonBlocking(chan) ? CTRL_ASYNC : 0, command);
    return ctrl;
}

// Sends the creation operations the mode calls for. A failing one leaves
// its error in the interpreter; asking for the failure makes it an error
// whose trace names the operation.
int AnnounceTransform(TransformControl *ctrl) {
    Failure failure;
    if ((ctrl->mode & TCL_WRITABLE)
            && InvokeCallback(ctrl, OP_CREATE_WRITE, nullptr, 0, RESULT_DISCARD, false,
                              &failure) != TCL_OK) {
        return TCL_ERROR;
    }
    // A "create/write" that unstacked the channel leaves nothing to announce.
    if ((ctrl->mode & TCL_READABLE) && !ctrl->closed
            && InvokeCallback(ctrl, OP_CREATE_READ, nullptr, 0, RESULT_DISCARD, false,
                              &failure) != TCL_OK) {
        return TCL_ERROR;
    }
    return TCL_OK;
}

// Before an unstack the host flushes once and then writes what it still
// queues straight below, untransformed by the level it removes; a
// non-blocking channel may leave such a queue. Flushing it through that
// level in blocking mode first leaves nothing behind, whichever kind of
// level it is; a layer of this package drains what it holds itself. The
// flush comes first in blocking mode too: a script that removes the level
// during it then leaves the host's removal nothing to flush on a level it
// freed. A failure of the flush goes to *failure.
void FlushForUnstack(Tcl_Channel chan, bool async, TransformControl *ctrl,
                     Failure *failure) {
    if (ctrl != nullptr) {
        ctrl->unstacking = true;
    }
    if (async) {
        Tcl_SetChannelOption(nullptr, chan, "-blocking", "1");
    }
    if (Tcl_Flush(chan) != TCL_OK && ctrl != nullptr && !ctrl->closed
            && (ctrl->mode & TCL_WRITABLE)) {
        *failure = TakeFailure(ctrl, Tcl_GetErrno());
    }
    if (async) {
        Tcl_SetChannelOption(nullptr, chan, "-blocking", "0");
    }
}

// Before the host removes the top level of chan, which holds buffered
// input: the host's timer that announces that input would outlive the
// level (TAVO_INPUT_TIMER_OUTLIVES_LEVEL). Clearing the channel's handlers
// cancels it; the event scripts of interp are set again afterwards.
class InputTimerGuard {
public:
    InputTimerGuard(Tcl_Interp *interp, Tcl_Channel chan) : interp_(interp), chan_(chan) {
        if (!TAVO_INPUT_TIMER_OUTLIVES_LEVEL || Tcl_InputBuffered(chan) == 0) {
            chan_ = nullptr;
            return;
        }
        for (int i = 0; i < 2 && interp_ != nullptr; i++) {
            scripts_[i] = EventScript(i, nullptr);
        }
        Tcl_ClearChannelHandlers(chan_);
    }
    ~InputTimerGuard() {
        for (int i = 0; i < 2; i++) {
            if (scripts_[i] != nullptr) {
                if (chan_ != nullptr && Tcl_GetCharLength(scripts_[i]) > 0) {
                    Tcl_Obj *ignored = EventScript(i, scripts_[i]);
                    Tcl_DecrRefCount(ignored);
                }
                Tcl_DecrRefCount(scripts_[i]);
            }
        }
    }
    InputTimerGuard(const InputTimerGuard &) = delete;
    InputTimerGuard &operator=(const InputTimerGuard &) = delete;

private:
    // chan event name readable|writable ?script?, its result with one
    // reference for the caller; the interpreter result stays as it was.
    Tcl_Obj *EventScript(int which, Tcl_Obj *script) {
        Tcl_Obj *words[5] = {Tcl_NewStringObj("::chan", -1), Tcl_NewStringObj("event", -1),
                             Tcl_NewStringObj(Tcl_GetChannelName(chan_), -1),
                             Tcl_NewStringObj(which == 0 ? "readable" : "writable", -1),
                             script};
        int count = script != nullptr ? 5 : 4;
        for (int i = 0; i < count; i++) {
            Tcl_IncrRefCount(words[i]);
        }
        Tcl_InterpState saved = Tcl_SaveInterpState(interp_, TCL_OK);
        int code = Tcl_EvalObjv(interp_, count, words, TCL_EVAL_GLOBAL);
        Tcl_Obj *result = code == TCL_OK ? Tcl_GetObjResult(interp_) : Tcl_NewObj();
        Tcl_IncrRefCount(result);
        Tcl_RestoreInterpState(interp_, saved);
        for (int i = 0; i < count; i++) {
            Tcl_DecrRefCount(words[i]);
        }
        return result;
    }

    Tcl_Interp *interp_;
    Tcl_Channel chan_;
    Tcl_Obj *scripts_[2] = {nullptr, nullptr};
};

// Removes the topmost level of chan after flushing it through itself. The
// callbacks may close the channel: it stays open until the removal is
// done. TCL_OK, or TCL_ERROR where the flush or the host's removal failed.
int UnstackTop(Tcl_Interp *interp, Tcl_Channel chan) {
    ChannelHold chanHold(chan);
    Tcl_Channel top = Tcl_GetTopChannel(chan);
    bool async = IsNonBlocking(chan);
    if (Tcl_GetChannelType(top) != &transformChannelType) {
        if (Tcl_GetStackedChannel(top) == nullptr) {
            return Tcl_UnstackChannel(interp, chan);
        }
        Failure ignored;
        FlushForUnstack(chan, async, nullptr, &ignored);
        InputTimerGuard timerGuard(interp, chan);
        return Tcl_UnstackChannel(interp, chan);
    }
    auto *ctrl = static_cast<TransformControl *>(Tcl_GetChannelInstanceData(top));
    RecordHold hold(ctrl);
    Failure failure;
    FlushForUnstack(chan, async, ctrl, &failure);
    if (ctrl->closed) {
        return TCL_OK;  // the flush's callbacks removed the layer already
    }
    if (failure && !async) {
        // A blocking channel keeps the layer, as the host keeps any layer
        // whose output it could not flush.
        ctrl->unstacking = false;
        if (interp != nullptr) {
            SetFailureResult(interp, failure);
        }
        return TCL_ERROR;
    }
    // Removing the layer reports it.
    KeepFailure(ctrl, &KeptFailures::write, std::move(failure));
    // Where a script of the layer's own input call removes it, what the
    // call placed must leave the host's buffer before the host frees it.
    RescueInput(ctrl);
    InputTimerGuard timerGuard(interp, chan);
    return Tcl_UnstackChannel(interp, chan);
}

// As a new layer goes on top: a layer of this package below it that
// reported its last byte as not taken has taken that byte already, and the
// host now offers it to the new layer, its new writer. The new layer skips
// it instead.
void TakeOverHeldByte(TransformControl *ctrl) {
    Tcl_Channel below = Tcl_GetStackedChannel(ctrl->self);
    if (below == nullptr || Tcl_GetChannelType(below) != &transformChannelType) {
        return;
    }
    auto *lower = static_cast<TransformControl *>(Tcl_GetChannelInstanceData(below));
    ctrl->heldBack = lower->heldBack;
    lower->heldBack = 0;
}

// Takes a transformation whose creation failed with code off the channel
// again, with the layers its callback stacked above it: the host removes
// only the top of a stack. The layers above go as unstack removes them,
// newest first, so that what they hold reaches this one before it goes.
// Their removal runs callbacks of its own: the creation's error, with its
// code and trace, is what transform raises.
void RemoveFailedTransform(Tcl_Interp *interp, TransformControl *ctrl, Tcl_Channel chan,
                           int code) {
    Tcl_InterpState failure = Tcl_SaveInterpState(interp, code);
    while (!ctrl->closed && Tcl_GetTopChannel(chan) != ctrl->self) {
        UnstackTop(nullptr, chan);
    }
    if (!ctrl->closed) {
        // The named channel, as the host documents: the removal frees
        // this layer's own level, and a close that fails reads it again.
        Tcl_UnstackChannel(interp, chan);
    }
    Tcl_RestoreInterpState(interp, failure);
}

}  // namespace

// transform channelId -command prefix: stacks a transformation onto the
// channel and announces it to the script. Empty result on success.
int TransformObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "channelId -command string");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    int mode;
    Tcl_Channel chan = Tcl_GetChannel(interp, name, &mode);
    if (chan == nullptr) {
        return TCL_ERROR;
    }
    const char *option = Tcl_GetString(objv[2]);
    if (std::strcmp(option, "-command") != 0) {
        Tcl_AppendResult(interp, "bad argument \"", option, "\": should be \"-command\"",
                         nullptr);
        return TCL_ERROR;
    }
    TransformControl *ctrl = NewTransform(interp, chan, mode, objv[3]);
    if (ctrl == nullptr) {
        Tcl_AppendResult(interp, "out of memory", nullptr);
        return TCL_ERROR;
    }
    ctrl->self = Tcl_StackChannel(interp, &transformChannelType, ctrl, mode, chan);
    if (ctrl->self == nullptr) {
        RecordHold hold(ctrl);
        TransformRelease(ctrl);
        return TCL_ERROR;
    }

    // From here on the record belongs to the stacked level.
    RecordHold hold(ctrl);
    TakeOverHeldByte(ctrl);
    int code;
    {
        ChannelHold chanHold(chan);
        code = AnnounceTransform(ctrl);
        if (code != TCL_OK) {
            RemoveFailedTransform(interp, ctrl, chan, code);
        }
    }
    if (!ctrl->closed) {
        if (code == TCL_OK) {
            return TCL_OK;
        }
        // A host whose removal does not run the close operation.
        TransformRelease(ctrl);
        return TCL_ERROR;
    }
    if (code == TCL_OK) {
        // A creation callback closed or unstacked the channel itself.
        Tcl_AppendResult(interp, "can not find channel named \"", name, "\"", nullptr);
    }
    return TCL_ERROR;
}

// unstack channelId: removes the topmost stacked level of the channel.
int UnstackObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "channelId");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    Tcl_Channel chan = Tcl_GetChannel(interp, name, nullptr);
    if (chan == nullptr) {
        return TCL_ERROR;
    }
    if (UnstackTop(interp, chan) == TCL_OK) {
        return TCL_OK;
    }
    // The host reports a failed close of the removed layer without a word.
    if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0) {
        Tcl_AppendResult(interp, "error unstacking \"", name, "\": ",
                         Tcl_PosixError(interp), nullptr);
    }
    return TCL_ERROR;
}

TAVO_EXPORT int Tavo_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, TAVO_TCL_REQUIRED, 0) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "transform", TransformObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "unstack", UnstackObjCmd, nullptr, nullptr);
    Tcl_PkgProvide(interp, "Tavo", TAVO_VERSION);  // from CMakeLists.txt
    return TCL_OK;
}

TAVO_EXPORT int Tavo_SafeInit(Tcl_Interp *interp) {
    return Tavo_Init(interp);
}
