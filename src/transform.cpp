// transform.cpp: the transformation channel.
//
// One level of type transformChannelType per transformation. The host calls
// the operations below with the TransformControl as instance data. Bytes
// move to and from the level directly below with Tcl_WriteRaw/Tcl_ReadRaw
// (Tcl_Write and Tcl_Read act on the top of the stack and would re-enter
// this layer); seek, options and event interest go to the lower driver's
// own procedures for the same reason.
//
// Every operation that calls the script holds the record (RecordHold) and,
// outside close, one reference on the channel (ChannelHold): a script may
// close or unstack its own channel, and the operation must find its record
// intact afterwards and stop routing once `closed` is set.

#include "tavoInt.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

// ---------------------------------------------------------------------------
// ResultBuffer

void ResultBufferInit(ResultBuffer *r) {
    r->buf = nullptr;
    r->allocated = 0;
    r->used = 0;
    r->head = 0;
}

void ResultBufferClear(ResultBuffer *r) {
    r->used = 0;
    r->head = 0;
    if (r->allocated != 0) {
        TavoFree(r->buf);
        r->buf = nullptr;
        r->allocated = 0;
    }
}

void ResultBufferDiscard(ResultBuffer *r, int n) {
    if (n >= r->used) {
        r->used = 0;
        r->head = 0;
        return;
    }
    r->head += n;
    r->used -= n;
    // Once more has been handed out than remains, moving the rest costs
    // less than what was taken: the drain stays linear.
    if (r->head > r->used) {
        std::memmove(r->buf, r->buf + r->head, static_cast<std::size_t>(r->used));
        r->head = 0;
    }
}

int ResultBufferTake(ResultBuffer *r, unsigned char *dst, int n) {
    int count = n < r->used ? n : r->used;
    if (count <= 0) {
        return 0;
    }
    std::memcpy(dst, r->buf + r->head, static_cast<std::size_t>(count));
    ResultBufferDiscard(r, count);
    return count;
}

bool ResultBufferAppend(ResultBuffer *r, const unsigned char *src, int n) {
    if (n <= 0) {
        return true;
    }
    if (static_cast<long long>(r->head) + r->used + n > r->allocated) {
        if (r->head > 0) {
            std::memmove(r->buf, r->buf + r->head, static_cast<std::size_t>(r->used));
            r->head = 0;
        }
        if (static_cast<long long>(r->used) + n > r->allocated) {
            long long size = static_cast<long long>(r->allocated) + n
                    + RESULT_BUFFER_INCREMENT;
            if (size > INT_MAX) {
                return false;
            }
            void *grown = r->allocated == 0
                    ? TavoAttemptAlloc(static_cast<std::size_t>(size))
                    : TavoRealloc(r->buf, static_cast<std::size_t>(size));
            if (grown == nullptr) {
                return false;
            }
            r->buf = static_cast<unsigned char *>(grown);
            r->allocated = static_cast<int>(size);
        }
    }
    std::memcpy(r->buf + r->head + r->used, src, static_cast<std::size_t>(n));
    r->used += n;
    return true;
}

// ---------------------------------------------------------------------------
// The record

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

}  // namespace

void TransformInit(TransformControl *ctrl, Tcl_Interp *interp, Tcl_Channel chan,
                   int mode, int flags, Tcl_Obj *command) {
    *ctrl = TransformControl{};
    ctrl->channel = chan;
    ctrl->flags = flags;
    ctrl->mode = mode;
    ctrl->maxRead = DEFAULT_MAX_READ;
    ctrl->interp = interp;
    ctrl->command = command;
    Tcl_IncrRefCount(command);
    ResultBufferInit(&ctrl->result);
    ResultBufferInit(&ctrl->pending);
    ctrl->byteArrayType = Tcl_GetObjType("bytearray");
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
    for (Tcl_Obj *&word : ctrl->words) {
        if (word != nullptr) {
            Tcl_DecrRefCount(word);
            word = nullptr;
        }
    }
    for (Tcl_Obj *kept : {ctrl->emptyData, ctrl->spareData}) {
        if (kept != nullptr) {
            Tcl_DecrRefCount(kept);
        }
    }
    ctrl->emptyData = nullptr;
    ctrl->spareData = nullptr;
    if (ctrl->interp != nullptr) {
        Tcl_DontCallWhenDeleted(ctrl->interp, InterpDeleted, ctrl);
        ctrl->interp = nullptr;
    }
    Tcl_DeleteThreadExitHandler(ThreadExiting, ctrl);
}


// ---------------------------------------------------------------------------
// The level below

namespace {

// Passes the interest on to the lower driver: the host's, plus writable
// while transformed output waits for the level below to take it.
void ForwardInterest(TransformControl *ctrl) {
    int mask = ctrl->watchMask;
    if (ResultBufferLength(&ctrl->pending) > 0) {
        mask |= TCL_WRITABLE;
    }
    if (mask == ctrl->forwardedMask) {
        return;
    }
    Tcl_Channel below = DownstreamChannel(ctrl);
    if (below == nullptr) {
        return;
    }
    ctrl->forwardedMask = mask;
    if (Tcl_DriverWatchProc *watch = Tcl_ChannelWatchProc(Tcl_GetChannelType(below))) {
        watch(Tcl_GetChannelInstanceData(below), mask);
    }
}

// Writes what waits in `pending` as far as the level below takes it now.
// Returns 0, or the host's error number of a failed write.
int FlushPending(TransformControl *ctrl) {
    Tcl_Channel below = DownstreamChannel(ctrl);
    if (below == nullptr) {
        return EINVAL;
    }
    ResultBuffer *p = &ctrl->pending;
    while (ResultBufferLength(p) > 0) {
        int written = Tcl_WriteRaw(below,
                reinterpret_cast<const char *>(ResultBufferData(p)),
                ResultBufferLength(p));
        if (written < 0) {
            int err = Tcl_GetErrno();
            if (err == EAGAIN) {
                break;
            }
            // A failing level below may have taken part of them (a lower
            // layer passes on what its script made before the fault):
            // offering them again would double those. Dropped, as the host
            // drops a buffer whose write failed.
            ResultBufferClear(p);
            ForwardInterest(ctrl);
            return err;
        }
        if (written == 0) {
            break;
        }
        ResultBufferDiscard(p, written);
    }
    ForwardInterest(ctrl);
    return 0;
}

// Writes transformed bytes below, after any that still wait. What a
// non-blocking level below does not take now is kept, in order.
// Returns 0 or an error number.
int WriteBelow(TransformControl *ctrl, const unsigned char *bytes, int n) {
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
        while (n > 0) {
            int written = Tcl_WriteRaw(below, reinterpret_cast<const char *>(bytes), n);
            if (written < 0) {
                int err = Tcl_GetErrno();
                if (err != EAGAIN) {
                    return err;
                }
                break;
            }
            if (written == 0) {
                break;
            }
            bytes += written;
            n -= written;
        }
    }
    if (n > 0) {
        if (!ResultBufferAppend(&ctrl->pending, bytes, n)) {
            return ENOMEM;
        }
        ForwardInterest(ctrl);
    }
    return 0;
}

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

// Writes everything that waits, waiting for the level below if need be:
// before a seek moves it and before a close or unstack ends this layer.
// While the thread exits, what the level below does not take at once is
// dropped, as the host drops a non-blocking channel's queued output then.
int DrainPending(TransformControl *ctrl) {
    if (ResultBufferLength(&ctrl->pending) == 0) {
        return 0;
    }
    if (ctrl->finalizing) {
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
        int before = ResultBufferLength(&ctrl->pending);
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

Tcl_WideInt SeekBelow(TransformControl *ctrl, Tcl_WideInt offset, int seekMode,
                      int *errorCodePtr) {
    Tcl_Channel below = DownstreamChannel(ctrl);
    int err = EINVAL;
    Tcl_WideInt pos = -1;
    if (below != nullptr) {
        const Tcl_ChannelType *type = Tcl_GetChannelType(below);
        ClientData data = Tcl_GetChannelInstanceData(below);
        if (Tcl_DriverWideSeekProc *wide = Tcl_ChannelWideSeekProc(type)) {
            pos = wide(data, offset, seekMode, &err);
        } else if (Tcl_DriverSeekProc *seek = Tcl_ChannelSeekProc(type)) {
            if (offset < LONG_MIN || offset > LONG_MAX) {
                err = EOVERFLOW;
            } else {
                pos = seek(data, static_cast<long>(offset), seekMode, &err);
            }
        }
    }
    *errorCodePtr = pos < 0 ? err : 0;
    return pos < 0 ? -1 : pos;
}

}  // namespace

// ---------------------------------------------------------------------------
// InvokeCallback

namespace {

// Keeps the interpreter result for a scope, when asked to, and puts it back
// at the end on a reset interpreter. An empty result needs no keeping.
class SavedResult {
public:
    SavedResult(Tcl_Interp *interp, bool active)
            : interp_(active ? interp : nullptr) {
        if (interp_ != nullptr) {
            Tcl_Obj *result = Tcl_GetObjResult(interp_);
            if (result->bytes == nullptr || result->length != 0) {
                saved_ = result;
                Tcl_IncrRefCount(saved_);
            }
        }
    }
    ~SavedResult() {
        if (interp_ != nullptr) {
            Tcl_ResetResult(interp_);
            if (saved_ != nullptr) {
                Tcl_SetObjResult(interp_, saved_);
                Tcl_DecrRefCount(saved_);
            }
        }
    }
    SavedResult(const SavedResult &) = delete;
    SavedResult &operator=(const SavedResult &) = delete;

private:
    Tcl_Interp *interp_;
    Tcl_Obj *saved_ = nullptr;
};

// The words of one callback: the prefix's elements, the operation and the
// data word, each held by one reference for the call. Holding the elements
// keeps them alive even if the script changes the prefix's representation.
class CallbackWords {
public:
    CallbackWords(int prefixc, Tcl_Obj *const prefixv[], Tcl_Obj *operation,
                  Tcl_Obj *data)
            : objc_(prefixc + 2),
              objv_(objc_ <= kInline ? inline_
                                     : static_cast<Tcl_Obj **>(static_cast<void *>(
                                               Tcl_Alloc(static_cast<unsigned>(
                                                       objc_ * sizeof(Tcl_Obj *))))))
    {
        for (int i = 0; i < prefixc; i++) {
            objv_[i] = prefixv[i];
        }
        objv_[prefixc] = operation;
        objv_[prefixc + 1] = data;
        for (int i = 0; i < objc_; i++) {
            Tcl_IncrRefCount(objv_[i]);
        }
    }
    ~CallbackWords() {
        for (int i = 0; i < objc_; i++) {
            Tcl_DecrRefCount(objv_[i]);
        }
        if (objv_ != inline_) {
            Tcl_Free(reinterpret_cast<char *>(objv_));
        }
    }
    CallbackWords(const CallbackWords &) = delete;
    CallbackWords &operator=(const CallbackWords &) = delete;

    int Eval(Tcl_Interp *interp) const {
        return Tcl_EvalObjv(interp, objc_, objv_, TCL_EVAL_GLOBAL);
    }

private:
    static constexpr int kInline = 8;
    int objc_;
    Tcl_Obj **objv_;
    Tcl_Obj *inline_[kInline];
};

// The data word of a call. The record's spare object is refilled when only
// the record still holds it, which saves making and freeing one per block.
Tcl_Obj *DataWord(TransformControl *ctrl, const unsigned char *data, int length) {
    Tcl_Obj *&spare = ctrl->spareData;
    if (spare != nullptr && Tcl_IsShared(spare)) {
        Tcl_DecrRefCount(spare);
        spare = nullptr;
    }
    if (spare == nullptr) {
        spare = Tcl_NewByteArrayObj(data, length);
        Tcl_IncrRefCount(spare);
    } else if (unsigned char *bytes = Tcl_SetByteArrayLength(spare, length);
               bytes != data) {
        std::memcpy(bytes, data, static_cast<std::size_t>(length));
    }
    return spare;
}

}  // namespace

unsigned char *RawLanding(TransformControl *ctrl, int length) {
    Tcl_Obj *&spare = ctrl->spareData;
    if (spare != nullptr && !Tcl_IsShared(spare)) {
        return Tcl_SetByteArrayLength(spare, length);
    }
    return nullptr;
}

namespace {

// A word kept by the record, made on first use.
Tcl_Obj *KeptWord(Tcl_Obj *&slot, const char *text) {
    if (slot == nullptr) {
        slot = text != nullptr ? Tcl_NewStringObj(text, -1) : Tcl_NewByteArrayObj(nullptr, 0);
        Tcl_IncrRefCount(slot);
    }
    return slot;
}

// The bytes of a script result, in the convention of the data word: one
// byte per character. A result with a character that no byte can carry is
// taken in its UTF-8 form instead, so that nothing is lost.
class ResultBytes {
public:
    ResultBytes(Tcl_Obj *obj, const Tcl_ObjType *byteArrayType) {
        if (obj->typePtr == byteArrayType && obj->bytes == nullptr) {
            bytes_ = Tcl_GetByteArrayFromObj(obj, &length_);
            return;
        }
        int n;
        const char *s = Tcl_GetStringFromObj(obj, &n);
        int i = 0;
        while (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
            i++;
        }
        if (i == n) {
            bytes_ = reinterpret_cast<const unsigned char *>(s);
            length_ = n;
        } else if (FitsInBytes(s + i, s + n)) {
            bytes_ = Tcl_GetByteArrayFromObj(obj, &length_);
        } else {
            utf8_ = true;
            Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
            Tcl_UtfToExternalDString(encoding, s, n, &converted_);
            Tcl_FreeEncoding(encoding);
            bytes_ = reinterpret_cast<const unsigned char *>(Tcl_DStringValue(&converted_));
            length_ = Tcl_DStringLength(&converted_);
        }
    }
    ~ResultBytes() {
        if (utf8_) {
            Tcl_DStringFree(&converted_);
        }
    }
    ResultBytes(const ResultBytes &) = delete;
    ResultBytes &operator=(const ResultBytes &) = delete;

    const unsigned char *data() const { return bytes_; }
    int length() const { return length_; }

private:
    static bool FitsInBytes(const char *p, const char *end) {
        while (p < end) {
            Tcl_UniChar ch = 0;
            p += Tcl_UtfToUniChar(p, &ch);
            if (ch > 0xFF) {
                return false;
            }
        }
        return true;
    }

    const unsigned char *bytes_ = nullptr;
    int length_ = 0;
    bool utf8_ = false;
    Tcl_DString converted_;  // the UTF-8 form, where one was needed
};

int RouteResult(TransformControl *ctrl, Tcl_Obj *resultObj,
                ResultDisposition disposition, int *errorCodePtr) {
    int err = 0;
    switch (disposition) {
    case RESULT_TO_DOWNSTREAM:
    case RESULT_TO_CHANNEL: {
        // Writing below can run scripts in this interpreter (the callbacks
        // of a lower layer): they reset the result these bytes live in,
        // and where a variable also holds it, may convert it. Hold it, and
        // write from a copy unless only the interpreter, this hold and the
        // record's spare data word reach it.
        Tcl_IncrRefCount(resultObj);
        ResultBytes bytes(resultObj, ctrl->byteArrayType);
        if (bytes.length() > 0) {
            int holders = resultObj == ctrl->spareData ? 3 : 2;
            if (resultObj->refCount <= holders) {
                err = WriteBelow(ctrl, bytes.data(), bytes.length());
            } else {
                Tcl_DString copy;
                Tcl_DStringInit(&copy);
                Tcl_DStringAppend(&copy, reinterpret_cast<const char *>(bytes.data()),
                                  bytes.length());
                err = WriteBelow(ctrl,
                        reinterpret_cast<const unsigned char *>(Tcl_DStringValue(&copy)),
                        bytes.length());
                Tcl_DStringFree(&copy);
            }
        }
        Tcl_DecrRefCount(resultObj);
        break;
    }
    case RESULT_TO_BUFFER: {
        ResultBytes bytes(resultObj, ctrl->byteArrayType);
        const unsigned char *src = bytes.data();
        int n = bytes.length();
        Delivery *d = ctrl->delivery;
        if (d != nullptr && ResultBufferLength(&ctrl->result) == 0) {
            int direct = n < d->room ? n : d->room;
            std::memcpy(d->dst, src, static_cast<std::size_t>(direct));
            d->dst += direct;
            d->room -= direct;
            d->placed += direct;
            src += direct;
            n -= direct;
        }
        if (!ResultBufferAppend(&ctrl->result, src, n)) {
            err = ENOMEM;
        }
        break;
    }
    case RESULT_TO_READ_LIMIT: {
        int limit;
        bool empty = resultObj->bytes != nullptr && resultObj->length == 0;
        if (!empty && Tcl_GetIntFromObj(nullptr, resultObj, &limit) == TCL_OK) {
            ctrl->maxRead = limit;
        }
        break;
    }
    case RESULT_DISCARD:
        break;
    }
    if (err != 0) {
        if (errorCodePtr != nullptr) {
            *errorCodePtr = err;
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

}  // namespace

int InvokeCallback(TransformControl *ctrl, Operation operation,
                   const unsigned char *data, int length,
                   ResultDisposition disposition, bool preserveResult,
                   int *errorCodePtr) {
    Tcl_Interp *interp = ctrl->interp;
    if (ctrl->closed || interp == nullptr || Tcl_InterpDeleted(interp)) {
        return TCL_ERROR;
    }
    SavedResult saved(interp, preserveResult);
    int prefixc;
    Tcl_Obj **prefixv;
    if (Tcl_ListObjGetElements(interp, ctrl->command, &prefixc, &prefixv) != TCL_OK) {
        return TCL_ERROR;  // the host's message about the list stays
    }
    Tcl_Obj *word = KeptWord(ctrl->words[operation], operationNames[operation]);
    Tcl_Obj *dataWord = length > 0 ? DataWord(ctrl, data, length)
                                   : KeptWord(ctrl->emptyData, nullptr);
    int code;
    {
        CallbackWords words(prefixc, prefixv, word, dataWord);
        code = words.Eval(interp);
    }
    if (code == TCL_OK && !ctrl->closed) {
        code = RouteResult(ctrl, Tcl_GetObjResult(interp), disposition, errorCodePtr);
    }
    // A failed creation keeps the script's message: transform reports it.
    bool creation = operation == OP_CREATE_WRITE || operation == OP_CREATE_READ;
    if (!preserveResult && !(creation && code != TCL_OK)) {
        Tcl_ResetResult(interp);
    }
    return code;
}

// ---------------------------------------------------------------------------
// Channel operations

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

    int placed() const { return room_.placed; }

private:
    TransformControl *ctrl_;
    Delivery *outer_;
    Delivery room_;
};

}  // namespace

namespace {

// The host drops a stacked level's close result; an error left this way
// reaches the script as a plain channel's would: the POSIX message and
// error code.
void LeaveCloseError(Tcl_Interp *interp, int err) {
    Tcl_SetErrno(err);
    Tcl_Obj *message = Tcl_NewStringObj(Tcl_ErrnoMsg(err), -1);
    Tcl_Obj *errorCode[] = {Tcl_NewStringObj("POSIX", -1),
                            Tcl_NewStringObj(Tcl_ErrnoId(), -1), message};
    Tcl_Obj *options[] = {Tcl_NewStringObj("-code", -1), Tcl_NewIntObj(TCL_ERROR),
                          Tcl_NewStringObj("-level", -1), Tcl_NewIntObj(0),
                          Tcl_NewStringObj("-errorcode", -1),
                          Tcl_NewListObj(3, errorCode), message};
    Tcl_SetChannelErrorInterp(interp, Tcl_NewListObj(7, options));
}

}  // namespace

// Close operation: the host closes the channel or unstacks this layer.
// Sends the closing operations, writes what waits, releases the record.
// Returns 0, or the error number of a final write below that failed.
int TransformClose(ClientData instanceData, Tcl_Interp *interp) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    RecordHold hold(ctrl);
    CancelTimer(ctrl);
    int err = ctrl->writeError;
    auto keepFirst = [&err](int e) {
        if (err == 0) {
            err = e;
        }
    };
    if (ctrl->mode & TCL_WRITABLE) {
        keepFirst(DrainPending(ctrl));
        int writeErr = 0;
        InvokeCallback(ctrl, OP_FLUSH_WRITE, nullptr, 0, RESULT_TO_CHANNEL, true,
                       &writeErr);
        keepFirst(writeErr);
        if (!ctrl->closed) {
            keepFirst(DrainPending(ctrl));
        }
    }
    if ((ctrl->mode & TCL_READABLE) && !ctrl->readFlushed) {
        ctrl->readFlushed = 1;
        InvokeCallback(ctrl, OP_FLUSH_READ, nullptr, 0, RESULT_TO_BUFFER, true);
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
    if (err != 0 && interp != nullptr) {
        LeaveCloseError(interp, err);
    }
    return err;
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
    int delivered = ResultBufferTake(&ctrl->result, pos, outstanding);
    if (delivered > 0 || ctrl->closed) {
        // Return what is here rather than wait below for more.
        return delivered;
    }
    Tcl_Channel below = DownstreamChannel(ctrl);
    if (below == nullptr) {
        *errorCodePtr = EINVAL;
        return -1;
    }
    RecordHold hold(ctrl);
    ChannelHold chanHold(ctrl->channel);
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
        int got = Tcl_ReadRaw(below, reinterpret_cast<char *>(raw), outstanding);
        if (got < 0) {
            *errorCodePtr = Tcl_GetErrno();
            return -1;
        }
        int placed = 0;
        if (got > 0) {
            int err = EINVAL;
            DeliveryScope delivery(ctrl, pos, outstanding);
            if (InvokeCallback(ctrl, OP_READ, raw, got, RESULT_TO_BUFFER, true, &err)
                    != TCL_OK || ctrl->closed) {
                *errorCodePtr = err;
                return -1;
            }
            placed = delivery.placed();
        } else if (Tcl_Eof(below)) {
            if (ctrl->readFlushed) {
                return 0;
            }
            ctrl->readFlushed = 1;
            DeliveryScope delivery(ctrl, pos, outstanding);
            InvokeCallback(ctrl, OP_FLUSH_READ, nullptr, 0, RESULT_TO_BUFFER, true);
            if (ctrl->closed) {
                *errorCodePtr = EINVAL;
                return -1;
            }
            placed = delivery.placed();
            if (placed == 0 && ResultBufferLength(&ctrl->result) == 0) {
                return 0;
            }
        } else if (ctrl->flags & CTRL_ASYNC) {
            *errorCodePtr = EAGAIN;
            return -1;
        } else {
            return 0;
        }
        delivered = placed > 0 ? placed : ResultBufferTake(&ctrl->result, pos, outstanding);
        if (delivered > 0) {
            return delivered;
        }
    }
}

// Output operation: hands toWrite bytes to the script's "write" and its
// result to the level below. Returns toWrite, or -1 with *errorCodePtr set:
// EINVAL for a failing script, EAGAIN while earlier output still waits for
// a non-blocking level below, else the error of the write below.
int TransformOutput(ClientData instanceData, const char *buf, int toWrite,
                    int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (ctrl->writeError != 0) {
        *errorCodePtr = ctrl->writeError;
        ctrl->writeError = 0;
        return -1;
    }
    if (ResultBufferLength(&ctrl->pending) > 0) {
        // Nothing may stay behind when unstack removes the layer.
        if (int err = ctrl->unstacking ? DrainPending(ctrl) : FlushPending(ctrl)) {
            *errorCodePtr = err;
            return -1;
        }
        if (ResultBufferLength(&ctrl->pending) > 0) {
            *errorCodePtr = EAGAIN;
            return -1;
        }
    }
    RecordHold hold(ctrl);
    ChannelHold chanHold(ctrl->channel);
    int err = EINVAL;
    if (InvokeCallback(ctrl, OP_WRITE, reinterpret_cast<const unsigned char *>(buf),
                       toWrite, RESULT_TO_DOWNSTREAM, false, &err) != TCL_OK) {
        if (chanHold.closing() && !ctrl->closed) {
            // The host ignores a failed flush at close: let the close
            // operation report it.
            ctrl->writeError = err;
        }
        *errorCodePtr = err;
        return -1;
    }
    return toWrite;
}

// Seek operation (also serves tell, as a seek of 0 from the current
// position, which must not disturb anything). Brings both directions to a
// clean state, then moves the level below. Returns the new position, or -1;
// *errorCodePtr is always written, 0 on success.
Tcl_WideInt TransformWideSeek(ClientData instanceData, Tcl_WideInt offset,
                              int seekMode, int *errorCodePtr) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (offset == 0 && seekMode == SEEK_CUR) {
        return SeekBelow(ctrl, offset, seekMode, errorCodePtr);
    }
    RecordHold hold(ctrl);
    ChannelHold chanHold(ctrl->channel);
    if (ctrl->mode & TCL_WRITABLE) {
        int writeErr = 0;
        InvokeCallback(ctrl, OP_FLUSH_WRITE, nullptr, 0, RESULT_TO_CHANNEL, false,
                       &writeErr);
        if (writeErr == 0 && !ctrl->closed) {
            writeErr = DrainPending(ctrl);
        }
        if (writeErr != 0 || ctrl->closed) {
            *errorCodePtr = writeErr != 0 ? writeErr : EINVAL;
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

// Seek operation with a long offset, for hosts that do not use the wide one.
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

// Handler: an event of the level below on its way up. Restarts the
// delivery timer, writes waiting output when the level below can take it,
// and returns the events to pass on to the levels above.
int TransformHandler(ClientData instanceData, int interestMask) {
    auto *ctrl = static_cast<TransformControl *>(instanceData);
    if (ctrl->closed) {
        return interestMask;
    }
    CancelTimer(ctrl);
    if ((interestMask & TCL_WRITABLE) && ResultBufferLength(&ctrl->pending) > 0) {
        if (int err = FlushPending(ctrl)) {
            // The bytes cannot go anywhere; the next output or the close
            // reports why.
            ctrl->writeError = err;
            ResultBufferClear(&ctrl->pending);
            ForwardInterest(ctrl);
        }
        if (!(ctrl->watchMask & TCL_WRITABLE)) {
            interestMask &= ~TCL_WRITABLE;
        }
    }
    if ((interestMask & TCL_READABLE) && ResultBufferLength(&ctrl->result) > 0) {
        ArmTimer(ctrl);
    }
    return interestMask;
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
    TransformClose,         // closeProc
    TransformInput,         // inputProc
    TransformOutput,        // outputProc
    TransformSeek,          // seekProc
    TransformSetOption,     // setOptionProc
    TransformGetOption,     // getOptionProc
    TransformWatch,         // watchProc
    TransformGetHandle,     // getHandleProc
    nullptr,                // close2Proc
    TransformBlockMode,     // blockModeProc
    nullptr,                // flushProc
    TransformHandler,       // handlerProc
    TransformWideSeek,      // wideSeekProc
    nullptr,                // threadActionProc
    nullptr,                // truncateProc
};
