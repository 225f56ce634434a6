// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// record.cpp: the life of a transformation's record, from the moment it
// is filled to its release, and what it keeps with the host meanwhile: its
// interpreter's deletion, its thread's exit, the delivery timer, and the
// moves of its channel between threads (the calls made from another thread
// are forward.cpp's).
//
// The bookkeeping is one block per interpreter and one per thread, not one
// registration per record, so that a record costs the same to create and
// to release however many others there are.

#include "tavoInt.h"

#include <atomic>
#include <cstring>
#include <new>

Tcl_Channel DownstreamChannel(const TransformControl *ctrl) {
    return ctrl->self == nullptr ? nullptr : Tcl_GetStackedChannel(ctrl->self);
}

// What the records of one interpreter know of its deletion. The records
// borrow the interpreter rather than preserve it for their whole life: a
// preserved interpreter would be freed by whichever Tcl_Release came last,
// in whatever thread that record was closed in.
struct InterpWatch {
    std::atomic<int> refs;      // the interpreter's, and one per record
    std::atomic<bool> deleted;  // written in the interpreter's thread; read also
                                // where a channel moved to
};

namespace {

constexpr const char *INTERP_WATCH_KEY = "tavo::interpWatch";

void ReleaseWatch(InterpWatch *watch) {
    // The last record may be released in another thread than the
    // interpreter's, after its channel moved there.
    if (watch->refs.fetch_sub(1) == 1) {
        watch->~InterpWatch();
        TavoFree(watch);
    }
}

void InterpDeleted(ClientData clientData, Tcl_Interp *) {
    // The interpreter goes before the channel: evaluate nothing from now on.
    auto *watch = static_cast<InterpWatch *>(clientData);
    watch->deleted = true;
    ReleaseWatch(watch);
}

InterpWatch *WatchInterp(Tcl_Interp *interp) {
    auto *watch = static_cast<InterpWatch *>(
            Tcl_GetAssocData(interp, INTERP_WATCH_KEY, nullptr));
    if (watch == nullptr) {
        watch = new (TavoAlloc(sizeof(InterpWatch))) InterpWatch{{1}, false};
        Tcl_SetAssocData(interp, INTERP_WATCH_KEY, InterpDeleted, watch);
    }
    watch->refs.fetch_add(1);
    return watch;
}

}  // namespace

struct ThreadState {
    bool watched;                // the exit handlers are registered
    bool exiting;
    TransformControl *newest;    // the records whose channel is in this thread
    Tcl_ThreadId thread;
};

namespace {

// Each thread's ThreadState is the host's, found by this key; the host
// writes the key on first use, so it cannot be const.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
Tcl_ThreadDataKey threadStateKey;

void ThreadExiting(ClientData);
void ProcessExiting(ClientData clientData);

// The process's exit handlers run before any thread's, which the host
// calls newest first: a layer of another kind stacked after the first
// record would refuse its script by the time this thread's handler came.
ThreadState *CurrentThreadState() {
    auto *state = static_cast<ThreadState *>(
            Tcl_GetThreadData(&threadStateKey, sizeof(ThreadState)));
    if (!state->watched) {
        state->watched = true;
        state->thread = Tcl_GetCurrentThread();
        Tcl_CreateThreadExitHandler(ThreadExiting, nullptr);
        Tcl_CreateExitHandler(ProcessExiting, state);
    }
    return state;
}

void ListRecord(TransformControl *ctrl) {
    ThreadState *state = CurrentThreadState();
    if (ctrl->listedIn == state) {
        return;
    }
    ctrl->older = state->newest;
    ctrl->newer = nullptr;
    if (state->newest != nullptr) {
        state->newest->newer = ctrl;
    }
    state->newest = ctrl;
    ctrl->listedIn = state;
}

// Called in the thread that listed the record.
void UnlistRecord(TransformControl *ctrl) {
    ThreadState *state = ctrl->listedIn;
    if (state == nullptr) {
        return;
    }
    if (ctrl->newer != nullptr) {
        ctrl->newer->older = ctrl->older;
    } else {
        state->newest = ctrl->older;
    }
    if (ctrl->older != nullptr) {
        ctrl->older->newer = ctrl->newer;
    }
    ctrl->older = ctrl->newer = nullptr;
    ctrl->listedIn = nullptr;
}

// Channels close next, with no event loop left to read a pipe's other
// end: a close must not wait for the level below then. And they close in
// no order a script can know: one that reads or writes another channel
// then may meet it freed. So every layer finishes now, newest (the upper
// ones) first. A script may close channels meanwhile, which unlists their
// records: the list is walked afresh each time.
void FinishThread(ThreadState *state) {
    state->exiting = true;
    for (;;) {
        TransformControl *ctrl = state->newest;
        while (ctrl != nullptr && ctrl->finished) {
            ctrl = ctrl->older;
        }
        if (ctrl == nullptr) {
            break;
        }
        TransformFinishAtExit(ctrl);
    }
}

void ThreadExiting(ClientData) {
    ThreadState *state = CurrentThreadState();
    Tcl_DeleteExitHandler(ProcessExiting, state);
    FinishThread(state);
}

// Called in the thread that ends the process, for every thread's state.
void ProcessExiting(ClientData clientData) {
    auto *state = static_cast<ThreadState *>(clientData);
    if (state->thread == Tcl_GetCurrentThread()) {
        FinishThread(state);
    }
}

}  // namespace

bool ThreadIsExiting() {
    return CurrentThreadState()->exiting;
}

bool InterpGone(const TransformControl *ctrl) {
    return ctrl->interpWatch == nullptr || ctrl->interpWatch->deleted;
}

bool InOwnThread(const TransformControl *ctrl) {
    return ctrl->home != nullptr && HomeThread(ctrl->home) == Tcl_GetCurrentThread();
}

Tcl_Interp *LiveInterp(const TransformControl *ctrl) {
    if (ctrl->interpWatch == nullptr || !InOwnThread(ctrl) || ctrl->interpWatch->deleted) {
        return nullptr;
    }
    return ctrl->interp;
}

Tcl_Interp *CallbackInterp(const TransformControl *ctrl) {
    return ctrl->closed || ctrl->finished ? nullptr : LiveInterp(ctrl);
}

Tcl_Obj *CommandPrefix(TransformControl *ctrl) {
    if (ctrl->command == nullptr && ctrl->commandText != nullptr) {
        ctrl->command = Tcl_NewStringObj(ctrl->commandText, -1);
        Tcl_IncrRefCount(ctrl->command);
        TavoFree(ctrl->commandText);
        ctrl->commandText = nullptr;
    }
    return ctrl->command;
}

void LeaveThread(TransformControl *ctrl) {
    // A timer fires in the thread that armed it.
    CancelTimer(ctrl);
    UnlistRecord(ctrl);
    // The channel may be on its way to another thread, where the record
    // could be released. Nothing it holds may then be a Tcl object of this
    // thread: the data word goes, and a deferred failure's cause, which
    // may share the script's objects, is copied.
    ReleaseDataWord(ctrl);
    DetachKept(ctrl);
    // A limit answered ahead is for reads in the thread that asked.
    if (ctrl->home != nullptr) {
        ForgetAhead(ctrl->home, ctrl);
    }
    if (!InOwnThread(ctrl)) {
        return;
    }
    // The prefix travels as text and is made anew when this thread needs
    // it again; calls forwarded meanwhile make their own.
    if (ctrl->command != nullptr) {
        Tcl_Size length;
        const char *text = Tcl_GetStringFromObj(ctrl->command, &length);
        auto size = static_cast<std::size_t>(length) + 1;
        ctrl->commandText = static_cast<char *>(TavoAlloc(size));
        std::memcpy(ctrl->commandText, text, size);
        Tcl_DecrRefCount(ctrl->command);
        ctrl->command = nullptr;
    }
}

void EnterThread(TransformControl *ctrl) {
    // This thread's exit finishes the layer, and closes here learn of it.
    ListRecord(ctrl);
}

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
    ctrl->words = InterpWordsFor(interp);
    ctrl->interpWatch = WatchInterp(interp);
    ctrl->home = HoldThisHome();
    ListRecord(ctrl);
}

void TransformRelease(TransformControl *ctrl) {
    ctrl->closed = true;
    UnlistRecord(ctrl);
    CancelTimer(ctrl);
    ResultBufferClear(&ctrl->result);
    ResultBufferClear(&ctrl->pending);
    if (ctrl->command != nullptr) {
        Tcl_DecrRefCount(ctrl->command);
        ctrl->command = nullptr;
    }
    if (ctrl->commandText != nullptr) {
        TavoFree(ctrl->commandText);
        ctrl->commandText = nullptr;
    }
    ReleaseDataWord(ctrl);
    ReleaseKept(ctrl);
    if (ctrl->interpWatch != nullptr) {
        ReleaseWatch(ctrl->interpWatch);
        ctrl->interpWatch = nullptr;
    }
    if (ctrl->home != nullptr) {
        ForgetAhead(ctrl->home, ctrl);
        ReleaseHome(ctrl->home);
        ctrl->home = nullptr;
    }
    ctrl->interp = nullptr;
}
