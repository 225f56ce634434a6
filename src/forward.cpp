// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// forward.cpp: the callbacks of a transformation whose channel moved to
// another thread, carried out in the thread of its interpreter.
//
// Each thread that creates transformations has one ForwardHome, which its
// records share with the threads their channels move to. A caller there
// puts its call into the home's queue, queues an event to the home's
// thread and waits on a condition of its own; the event takes the oldest
// call, evaluates it (EvaluateForwarded) and signals the answer. The call
// itself lives on the caller's stack: the home's thread touches it only
// while it is in the home's lists, and takes it out before the caller may
// return.
//
// A "read" of the top layer carries the next input call's "query/maxRead"
// with it: the home's thread evaluates that right after the "read" and
// sends both answers in one trip. The record's next query takes that
// answer without a trip of its own unless the home took another forwarded
// call in between (of this record or another one), which the home's epoch
// counts; then it asks again. What else the home's thread does meanwhile
// does not count: its event loop wakes up for reasons no script sees, and
// serves events already queued without waking, so counting either would
// make what a script sees depend on timing.
//
// The caller waits a bounded time for the call to be taken up, never for
// the script: a home thread that waits for the caller's thread itself (a
// synchronous thread::send) cannot take it, and the bound turns that hang
// into an error. The thread's exit answers every call still in its lists.

#include "tavoInt.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace {

enum CallState {
    CALL_QUEUED,  // in the home's queue, not taken yet
    CALL_TAKEN,   // its script runs in the home's thread
    CALL_DONE     // answered, or refused
};

// One forwarded call, on the stack of the thread that waits for it: a
// callback, or a failure for the interpreter's background error handler
// (its error number in failureCode, its cause as the data).
struct ForwardCall {
    ForwardCall(TransformControl *record, Operation op, const unsigned char *bytes, Tcl_Size n,
                ResultDisposition how, int code, Tcl_Condition *condition)
            : ctrl(record), operation(op), data(bytes), length(n), disposition(how),
              failureCode(code), answered(condition) {}

    TransformControl *ctrl;
    Operation operation;
    const unsigned char *data;
    Tcl_Size length;
    ResultDisposition disposition;
    int failureCode;          // 0 for a callback
    bool askNext = false;     // a "read" that asks the next "query/maxRead" too
    Tcl_Condition *answered;  // the caller's, signalled once the state is CALL_DONE
    CallState state = CALL_QUEUED;
    ForwardAnswer answer;
    ForwardCall *prev = nullptr;
    ForwardCall *next = nullptr;
};

// A list of calls, linked through the calls themselves.
struct CallList {
    ForwardCall *head = nullptr;
    ForwardCall *tail = nullptr;

    void PushBack(ForwardCall *call) {
        call->prev = tail;
        call->next = nullptr;
        (tail != nullptr ? tail->next : head) = call;
        tail = call;
    }
    void Remove(ForwardCall *call) {
        (call->prev != nullptr ? call->prev->next : head) = call->next;
        (call->next != nullptr ? call->next->prev : tail) = call->prev;
        call->prev = call->next = nullptr;
    }
    ForwardCall *PopFront() {
        ForwardCall *call = head;
        if (call != nullptr) {
            Remove(call);
        }
        return call;
    }
};

}  // namespace

// What the callers of other threads share with one thread that creates
// transformations. Everything but refs is guarded by lock.
struct ForwardHome {
    // The thread's own reference comes with it, until the thread exits.
    explicit ForwardHome(Tcl_ThreadId owner) : thread(owner), refs(1) {}

    Tcl_Mutex lock = nullptr;
    Tcl_ThreadId thread;
    std::atomic<int> refs;  // the thread's own, one per record, one per running call
    bool gone = false;      // the thread has exited: queue nothing more
    bool stalled = false;   // a call was given up on, and the thread has not
                            // taken up an event since
    CallList queued;        // waiting to be taken, oldest first
    CallList running;       // taken, their scripts not done
    unsigned epoch = 0;     // forwarded calls taken so far
    // The record whose next "query/maxRead" was answered ahead, at which
    // epoch; null when none was.
    TransformControl *aheadFor = nullptr;
    unsigned aheadEpoch = 0;
};

namespace {

// An event that has the home's thread take its oldest call. The host
// frees it, so it comes from the host's allocator.
struct ForwardEvent {
    Tcl_Event header;  // first, as the host reads it
    ForwardHome *home;
};

// What forwarding keeps for each thread: the home of its records, and the
// condition its own forwarded calls wait on.
struct ForwardThread {
    bool watched;  // the exit handler is registered
    ForwardHome *home;
    Tcl_Condition answered;
};

// The host writes the key on first use, so it cannot be const.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
Tcl_ThreadDataKey forwardThreadKey;

void ForwardThreadExit(ClientData);

ForwardThread *CurrentForwardThread() {
    auto *state = static_cast<ForwardThread *>(
            Tcl_GetThreadData(&forwardThreadKey, sizeof(ForwardThread)));
    if (!state->watched) {
        state->watched = true;
        Tcl_CreateThreadExitHandler(ForwardThreadExit, nullptr);
    }
    return state;
}

// Holds a home's lock for a scope.
class HomeLock {
public:
    explicit HomeLock(ForwardHome *home) : lock_(&home->lock) { Tcl_MutexLock(lock_); }
    ~HomeLock() { Tcl_MutexUnlock(lock_); }
    HomeLock(const HomeLock &) = delete;
    HomeLock &operator=(const HomeLock &) = delete;

private:
    Tcl_Mutex *lock_;
};

// Answers a call that is out of the home's lists; the caller may return
// as soon as the lock is released.
void Answer(ForwardCall *call) {
    call->state = CALL_DONE;
    Tcl_ConditionNotify(call->answered);
}

// After a "read", in the home's thread: evaluates the next "query/maxRead"
// and puts its limit into the read's answer. False where it evaluated
// nothing (the record closed, its interpreter deleted meanwhile).
bool AskNextLimit(TransformControl *ctrl, ForwardAnswer *answer) {
    ForwardAnswer query;
    EvaluateForwarded(ctrl, OP_QUERY_MAX_READ, nullptr, 0, RESULT_TO_READ_LIMIT, &query);
    if (query.refusal() != FORWARD_ANSWERED) {
        return false;
    }
    // A failed query leaves the limit, as its caller ignores the failure.
    answer->SetNextLimit(query.hasLimit(), query.limit());
    return true;
}

// Takes the answer to the record's "query/maxRead" given ahead, if it still
// holds; it is used once.
bool TakeAhead(ForwardHome *home, const TransformControl *ctrl) {
    HomeLock lock(home);
    bool holds = home->aheadFor == ctrl && home->aheadEpoch == home->epoch;
    home->aheadFor = nullptr;
    return holds;
}

// Event procedure, in the home's thread: takes the oldest call, runs its
// script, and answers it. Returns 1, the event done with (also where the
// caller gave its call up meanwhile), or 0 to be called again by a loop
// that services channel events: a script that waits for idle handlers
// alone expects no other script to run.
int ForwardEventProc(Tcl_Event *event, int flags) {
    if (!(flags & TCL_FILE_EVENTS)) {
        return 0;
    }
    ForwardHome *home = reinterpret_cast<ForwardEvent *>(event)->home;
    ForwardCall *call;
    {
        HomeLock lock(home);
        home->stalled = false;
        call = home->queued.PopFront();
        if (call == nullptr) {
            return 1;
        }
        call->state = CALL_TAKEN;
        home->running.PushBack(call);
        home->epoch++;
        // The thread's exit, which the script may cause, releases its own
        // reference while this call still needs the home.
        home->refs.fetch_add(1);
    }
    ForwardAnswer answer;
    bool ahead = false;
    if (call->failureCode != 0) {
        ReportForwarded(call->ctrl, call->failureCode, call->data, call->length, &answer);
    } else {
        EvaluateForwarded(call->ctrl, call->operation, call->data, call->length,
                          call->disposition, &answer);
        ahead = call->askNext && answer.refusal() == FORWARD_ANSWERED && !answer.failed()
                && AskNextLimit(call->ctrl, &answer);
    }
    {
        HomeLock lock(home);
        // After the thread's exit handler, which answered the call, the
        // caller may have returned: the call is touched no more.
        if (!home->gone) {
            if (ahead) {
                home->aheadFor = call->ctrl;
                home->aheadEpoch = home->epoch;
            }
            home->running.Remove(call);
            call->answer.Swap(answer);
            Answer(call);
        }
    }
    ReleaseHome(home);
    return 1;
}

// Whether the event is one for the home given, as Tcl_DeleteEvents asks.
int IsEventOf(Tcl_Event *event, ClientData home) {
    return event->proc == ForwardEventProc
            && reinterpret_cast<ForwardEvent *>(event)->home == home;
}

// Thread exit handler: the home's thread exits. Every call still in its
// lists is refused, and its events go before the host frees them unseen.
void ForwardThreadExit(ClientData) {
    auto *state = static_cast<ForwardThread *>(
            Tcl_GetThreadData(&forwardThreadKey, sizeof(ForwardThread)));
    if (ForwardHome *home = state->home) {
        state->home = nullptr;
        {
            HomeLock lock(home);
            home->gone = true;
            for (CallList *list : {&home->queued, &home->running}) {
                while (ForwardCall *call = list->PopFront()) {
                    call->answer.Refuse(FORWARD_THREAD_EXITED);
                    Answer(call);
                }
            }
        }
        // No event is queued once gone is set; the test takes no lock, as
        // the host holds its queue's own lock then.
        Tcl_DeleteEvents(IsEventOf, home);
        ReleaseHome(home);
    }
    Tcl_ConditionFinalize(&state->answered);
}

Tcl_WideInt Microseconds() {
    Tcl_Time now;
#if defined(__GNUC__)
    // 8.6's macro for 64-bit Windows narrows its own fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#endif
    Tcl_GetTime(&now);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return (static_cast<Tcl_WideInt>(now.sec) * 1000000) + now.usec;
}

// Queues the call in the home's thread and waits for its answer: for the
// pickup no longer than FORWARD_PICKUP_SECONDS, and then until the script
// is done. A thread that did not take a call in time is taken to be stuck
// until it takes up an event again: calls made meanwhile fail at once.
ForwardRefusal Exchange(ForwardHome *home, ForwardCall *call) {
    HomeLock lock(home);
    if (home->gone) {
        return FORWARD_THREAD_EXITED;
    }
    if (InterpGone(call->ctrl)) {
        return FORWARD_INTERP_DELETED;
    }
    if (home->stalled) {
        return FORWARD_NOT_TAKEN;
    }
    home->queued.PushBack(call);
    // The host's allocator returns char * on 8.6, void * on 9.0.
    void *block = Tcl_Alloc(static_cast<unsigned>(sizeof(ForwardEvent)));
    auto *event = static_cast<ForwardEvent *>(block);
    event->header.proc = ForwardEventProc;
    event->header.nextPtr = nullptr;
    event->home = home;
    // Under the lock, so that the thread cannot finish its exit between the
    // test of gone and the event; the host's queue lock comes second.
    Tcl_ThreadQueueEvent(home->thread, &event->header, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(home->thread);
    // The host's clock is the wall clock: each wait counts for no more
    // than it asked, and for nothing where the clock went back.
    constexpr Tcl_WideInt second = 1000000;
    Tcl_WideInt left = FORWARD_PICKUP_SECONDS * second;
    while (call->state == CALL_QUEUED) {
        if (left <= 0) {
            home->queued.Remove(call);
            home->stalled = true;
            return FORWARD_NOT_TAKEN;
        }
        Tcl_Time wait{static_cast<long>(left / second), static_cast<long>(left % second)};
        Tcl_WideInt before = Microseconds();
        Tcl_ConditionWait(call->answered, &home->lock, &wait);
        Tcl_WideInt waited = Microseconds() - before;
        if (waited > 0) {
            left -= waited < left ? waited : left;
        }
    }
    while (call->state != CALL_DONE) {
        Tcl_ConditionWait(call->answered, &home->lock, nullptr);
    }
    return call->answer.refusal();
}

// Why a forwarded call evaluated nothing, as the caller's command reports it.
Failure RefusalFailure(ForwardRefusal refusal) {
    const char *message = "";
    switch (refusal) {
    case FORWARD_INTERP_DELETED:
        message = "the transformation's interpreter was deleted";
        break;
    case FORWARD_THREAD_EXITED:
        message = "the transformation's thread has exited";
        break;
    case FORWARD_NOT_TAKEN:
        message = "the transformation's thread did not take up the call within "
                  "10 seconds: it may be waiting for this thread";
        break;
    case FORWARD_ANSWERED:
        break;
    }
    static_assert(FORWARD_PICKUP_SECONDS == 10, "the message names the bound");
    return Failure(EINVAL, PosixCause(EINVAL, message));
}

}  // namespace

ForwardHome *HoldThisHome() {
    ForwardThread *state = CurrentForwardThread();
    if (state->home == nullptr) {
        state->home = new (TavoAlloc(sizeof(ForwardHome))) ForwardHome(Tcl_GetCurrentThread());
    }
    state->home->refs.fetch_add(1);
    return state->home;
}

Tcl_ThreadId HomeThread(const ForwardHome *home) {
    return home->thread;
}

void ForgetAhead(ForwardHome *home, const TransformControl *ctrl) {
    HomeLock lock(home);
    if (home->aheadFor == ctrl) {
        home->aheadFor = nullptr;
    }
}

void ReleaseHome(ForwardHome *home) {
    // The last reference may go in any thread: with a record closed after
    // its channel moved, or with the thread's exit.
    if (home->refs.fetch_sub(1) == 1) {
        Tcl_MutexFinalize(&home->lock);
        home->~ForwardHome();
        TavoFree(home);
    }
}

int ForwardCallback(TransformControl *ctrl, Operation operation,
                    const unsigned char *data, Tcl_Size length,
                    ResultDisposition disposition, Failure *failure) {
    // An exiting thread waits for no other: the channels it still holds
    // close without their scripts.
    if (ctrl->closed || ctrl->home == nullptr || ThreadIsExiting()) {
        return TCL_ERROR;
    }
    // The script answered already, with the "read" before; maxRead holds it.
    if (operation == OP_QUERY_MAX_READ && TakeAhead(ctrl->home, ctrl)) {
        return TCL_OK;
    }
    ForwardCall call(ctrl, operation, data, length, disposition, 0,
                     &CurrentForwardThread()->answered);
    // Only for the top layer: below another layer, the next call is the
    // upper layer's "read", and a query asked ahead would go unused.
    call.askNext = operation == OP_READ && ctrl->self != nullptr
            && Tcl_GetTopChannel(ctrl->self) == ctrl->self;
    ForwardRefusal refusal = Exchange(ctrl->home, &call);
    Failure outcome;
    if (refusal != FORWARD_ANSWERED) {
        outcome = RefusalFailure(refusal);
    } else if (call.answer.failed()) {
        outcome = call.answer.MakeFailure();
    } else if (disposition == RESULT_TO_READ_LIMIT) {
        if (call.answer.hasLimit()) {
            ctrl->maxRead = call.answer.limit();
        }
    } else if (call.answer.length() > 0) {
        outcome = RouteBytes(ctrl, call.answer.bytes(), call.answer.length(), disposition);
    }
    if (refusal == FORWARD_ANSWERED && call.answer.nextAsked() && call.answer.hasLimit()) {
        ctrl->maxRead = call.answer.limit();
    }
    if (!outcome) {
        return TCL_OK;
    }
    if (failure != nullptr) {
        *failure = std::move(outcome);
    }
    return TCL_ERROR;
}

void ForwardBackgroundFailure(TransformControl *ctrl, const Failure &failure) {
    if (ctrl->closed || ctrl->home == nullptr || ThreadIsExiting() || !failure) {
        return;
    }
    Tcl_Obj *cause = failure.cause() != nullptr
            ? failure.cause() : PosixCause(failure.code(), Tcl_ErrnoMsg(failure.code()));
    Tcl_IncrRefCount(cause);
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(cause, &length);
    ForwardCall call(ctrl, OP_FLUSH_WRITE, reinterpret_cast<const unsigned char *>(text), length,
                     RESULT_DISCARD, failure.code(), &CurrentForwardThread()->answered);
    // Refused where the interpreter or its thread is gone: no handler is left.
    Exchange(ctrl->home, &call);
    Tcl_DecrRefCount(cause);
}

// ---------------------------------------------------------------------------
// ForwardAnswer, but for SetResult, which reads the result as the local
// path does (callback.cpp).

void ForwardAnswer::SetFailure(int code, Tcl_Obj *cause) {
    errorCode_ = code;
    if (cause != nullptr) {
        Tcl_Size n;
        const char *text = Tcl_GetStringFromObj(cause, &n);
        cause_ = static_cast<char *>(TavoAlloc(static_cast<std::size_t>(n) + 1));
        std::memcpy(cause_, text, static_cast<std::size_t>(n) + 1);
        causeLength_ = n;
    }
}

void ForwardAnswer::Swap(ForwardAnswer &other) noexcept {
    std::swap(refusal_, other.refusal_);
    std::swap(errorCode_, other.errorCode_);
    std::swap(cause_, other.cause_);
    std::swap(causeLength_, other.causeLength_);
    std::swap(bytes_, other.bytes_);
    std::swap(length_, other.length_);
    std::swap(hasLimit_, other.hasLimit_);
    std::swap(limit_, other.limit_);
    std::swap(nextAsked_, other.nextAsked_);
}

void ForwardAnswer::SetNextLimit(bool hasLimit, int limit) {
    nextAsked_ = true;
    hasLimit_ = hasLimit;
    limit_ = limit;
}

void ForwardAnswer::Clear() {
    if (cause_ != nullptr) {
        TavoFree(cause_);
        cause_ = nullptr;
    }
    if (bytes_ != nullptr) {
        TavoFree(bytes_);
        bytes_ = nullptr;
    }
    refusal_ = FORWARD_ANSWERED;
    errorCode_ = 0;
    causeLength_ = length_ = 0;
    hasLimit_ = false;
    nextAsked_ = false;
}

Failure ForwardAnswer::MakeFailure() const {
    return Failure(errorCode_, cause_ != nullptr ? Tcl_NewStringObj(cause_, causeLength_)
                                                 : nullptr);
}
