// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// callback.cpp: the one way the package calls the script.
//
// A callback's words are the prefix's elements, an operation name and a
// byte-array data word, evaluated at global level in the transformation's
// interpreter. What the script returns is taken as bytes, one per
// character, and routed as the operation asks: below, into the waiting
// input, or into the read limit.

#include "tavoInt.h"

#include <cstring>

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
// data word. The operation word is the interpreter's, kept while it is
// held, and the data word is held by one reference for the call. A prefix
// that only the record reaches is held whole: only the record could drop
// it, as a script closes the channel. One that a script reaches too (a
// literal, a variable) may have its representation changed by that script,
// which frees the elements: those are held one by one.
class CallbackWords {
public:
    CallbackWords(Tcl_Obj *prefix, Tcl_Size prefixc, Tcl_Obj *const prefixv[],
                  Tcl_Obj *operation, Tcl_Obj *data)
            : objc_(prefixc + 2),
              objv_(objc_ <= kInline ? inline_
                                     : static_cast<Tcl_Obj **>(TavoAlloc(
                                               static_cast<std::size_t>(objc_)
                                               * sizeof(Tcl_Obj *)))),
              prefix_(Tcl_IsShared(prefix) ? nullptr : prefix) {
        for (Tcl_Size i = 0; i < prefixc; i++) {
            objv_[i] = prefixv[i];
        }
        objv_[prefixc] = operation;
        objv_[prefixc + 1] = data;
        if (prefix_ != nullptr) {
            Tcl_IncrRefCount(prefix_);
        } else {
            for (Tcl_Size i = 0; i < prefixc; i++) {
                Tcl_IncrRefCount(objv_[i]);
            }
        }
        Tcl_IncrRefCount(data);
    }
    ~CallbackWords() {
        Tcl_DecrRefCount(objv_[objc_ - 1]);
        if (prefix_ != nullptr) {
            Tcl_DecrRefCount(prefix_);
        } else {
            for (Tcl_Size i = 0; i < objc_ - 2; i++) {
                Tcl_DecrRefCount(objv_[i]);
            }
        }
        if (objv_ != inline_) {
            TavoFree(static_cast<void *>(objv_));
        }
    }
    CallbackWords(const CallbackWords &) = delete;
    CallbackWords &operator=(const CallbackWords &) = delete;

    int Eval(Tcl_Interp *interp) const {
        return Tcl_EvalObjv(interp, objc_, objv_, TCL_EVAL_GLOBAL);
    }

private:
    static constexpr Tcl_Size kInline = 8;
    Tcl_Size objc_;
    Tcl_Obj **objv_;
    Tcl_Obj *prefix_;  // held whole, or null: the elements are held
    Tcl_Obj *inline_[kInline]{};
};

void FreeInterpWords(ClientData clientData, Tcl_Interp *) {
    auto *words = static_cast<InterpWords *>(clientData);
    for (Tcl_Obj *word : words->operations) {
        if (word != nullptr) {
            Tcl_DecrRefCount(word);
        }
    }
    if (words->emptyData != nullptr) {
        Tcl_DecrRefCount(words->emptyData);
    }
    for (int i = 0; i < words->spareCount; i++) {
        Tcl_DecrRefCount(words->spares[i]);
    }
    if (words->movedPrefix != nullptr) {
        Tcl_DecrRefCount(words->movedPrefix);
    }
    TavoFree(words);
}

// A word kept for the interpreter, made on first use.
Tcl_Obj *KeptWord(Tcl_Obj *&slot, const char *text) {
    if (slot == nullptr) {
        slot = text != nullptr ? Tcl_NewStringObj(text, -1) : Tcl_NewByteArrayObj(nullptr, 0);
        Tcl_IncrRefCount(slot);
    }
    return slot;
}

// The interpreter's words go with it, and stay in its thread; a record
// may outlive it or move to another thread. While an operation holds the
// interpreter, in its thread, they last: a deleted interpreter frees them
// only once it is released.
bool WordsAlive(const TransformControl *ctrl) {
    if (ctrl->operating) {
        return true;
    }
    Tcl_Interp *interp = LiveInterp(ctrl);
    return interp != nullptr && !Tcl_InterpDeleted(interp);
}

Tcl_Obj *TakeSpare(TransformControl *ctrl) {
    InterpWords *words = ctrl->words;
    if (!WordsAlive(ctrl) || words->spareCount == 0) {
        return nullptr;
    }
    return words->spares[--words->spareCount];
}

// The operation's data word if no script kept it, else a spare of the
// interpreter, or null; taken out of the record, one reference held.
Tcl_Obj *ReusableWord(TransformControl *ctrl) {
    Tcl_Obj *word = nullptr;
    std::swap(word, ctrl->spareData);
    if (word != nullptr && Tcl_IsShared(word)) {
        Tcl_DecrRefCount(word);
        word = nullptr;
    }
    return word != nullptr ? word : TakeSpare(ctrl);
}

// The data word of a call. A spare object is refilled when only the record
// still holds it, which saves making and freeing one per block; a word
// too large to keep is made for the call alone.
Tcl_Obj *DataWord(TransformControl *ctrl, const unsigned char *data, int length) {
    if (length > DATA_WORD_KEEP) {
        return Tcl_NewByteArrayObj(data, length);
    }
    Tcl_Obj *&spare = ctrl->spareData;
    spare = ReusableWord(ctrl);
    if (spare == nullptr) {
        spare = Tcl_NewByteArrayObj(data, length);
        Tcl_IncrRefCount(spare);
    } else if (unsigned char *bytes = Tcl_SetByteArrayLength(spare, length);
               bytes != data) {
        std::memcpy(bytes, data, static_cast<std::size_t>(length));
    }
    return spare;
}

// For a call forwarded from the thread the channel moved to: the prefix
// as an object of this thread, made from the record's text. The
// interpreter keeps the last one made, so that a run of calls parses the
// list and resolves its command once; the text tells whether it is the
// record's, whatever record now lives at an address.
Tcl_Obj *MovedPrefix(TransformControl *ctrl) {
    Tcl_Obj *&kept = ctrl->words->movedPrefix;
    if (kept == nullptr || std::strcmp(Tcl_GetString(kept), ctrl->commandText) != 0) {
        if (kept != nullptr) {
            Tcl_DecrRefCount(kept);
        }
        kept = Tcl_NewStringObj(ctrl->commandText, -1);
        Tcl_IncrRefCount(kept);
    }
    return kept;
}

}  // namespace

InterpWords *InterpWordsFor(Tcl_Interp *interp) {
    constexpr const char *key = "tavo::words";
    auto *words = static_cast<InterpWords *>(Tcl_GetAssocData(interp, key, nullptr));
    if (words == nullptr) {
        words = static_cast<InterpWords *>(TavoAlloc(sizeof(InterpWords)));
        *words = InterpWords{};
        words->byteArrayType = ByteArrayType();
        Tcl_SetAssocData(interp, key, FreeInterpWords, words);
    }
    return words;
}

Tcl_Obj *LandingWord(TransformControl *ctrl, int length, unsigned char **bytes) {
    // The operation's own word changes hands: the record no longer reaches it.
    Tcl_Obj *word = length <= DATA_WORD_KEEP ? ReusableWord(ctrl) : nullptr;
    if (word == nullptr) {
        word = Tcl_NewByteArrayObj(nullptr, 0);
        Tcl_IncrRefCount(word);
    }
    *bytes = Tcl_SetByteArrayLength(word, length);
    return word;
}

void RecycleWord(TransformControl *ctrl, Tcl_Obj *word) {
    InterpWords *words = ctrl->words;
    if (WordsAlive(ctrl) && !Tcl_IsShared(word) && word->typePtr == words->byteArrayType
            && words->spareCount < SPARE_DATA_WORDS) {
        words->spares[words->spareCount++] = word;
    } else {
        Tcl_DecrRefCount(word);
    }
}

void ReturnDataWord(TransformControl *ctrl, Tcl_Obj *word) {
    if (ctrl->closed || ctrl->spareData != nullptr) {
        RecycleWord(ctrl, word);
    } else {
        ctrl->spareData = word;
    }
}

void ReleaseDataWord(TransformControl *ctrl) {
    if (Tcl_Obj *word = ctrl->spareData) {
        ctrl->spareData = nullptr;
        RecycleWord(ctrl, word);
    }
}

namespace {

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
        Tcl_Size n;
        const char *s = Tcl_GetStringFromObj(obj, &n);
        Tcl_Size i = 0;
        while (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
            i++;
        }
        if (i == n) {
            bytes_ = reinterpret_cast<const unsigned char *>(s);
            length_ = n;
        } else if (FitsInBytes(s + i, s + n)) {
            bytes_ = Tcl_GetByteArrayFromObj(obj, &length_);
        } else {
            converted_ = static_cast<Tcl_DString *>(TavoAlloc(sizeof(Tcl_DString)));
            Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
            Tcl_UtfToExternalDString(encoding, s, n, converted_);
            Tcl_FreeEncoding(encoding);
            bytes_ = reinterpret_cast<const unsigned char *>(Tcl_DStringValue(converted_));
            length_ = Tcl_DStringLength(converted_);
        }
    }
    ~ResultBytes() {
        if (converted_ != nullptr) {
            Tcl_DStringFree(converted_);
            TavoFree(converted_);
        }
    }
    ResultBytes(const ResultBytes &) = delete;
    ResultBytes &operator=(const ResultBytes &) = delete;

    const unsigned char *data() const { return bytes_; }
    Tcl_Size length() const { return length_; }

private:
    // A character up to U+00FF is one byte below 0x80, or a lead byte
    // 0xC0 to 0xC3 and a continuation byte; all else is decoded as the
    // host decodes it, which also takes a stray byte as a character of
    // its own.
    static bool FitsInBytes(const char *p, const char *end) {
        while (p < end) {
            auto lead = static_cast<unsigned char>(p[0]);
            if (lead < 0x80) {
                p++;
                continue;
            }
            if (lead >= 0xC0 && lead <= 0xC3 && p + 1 < end
                    && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
                p += 2;
                continue;
            }
            Tcl_UniChar ch = 0;
            p += Tcl_UtfToUniChar(p, &ch);
            if (ch > 0xFF) {
                return false;
            }
        }
        return true;
    }

    const unsigned char *bytes_ = nullptr;
    Tcl_Size length_ = 0;
    // The UTF-8 form, where one was needed: made only then, as clearing a
    // DString's inline storage costs more than reading a byte array.
    Tcl_DString *converted_ = nullptr;
};

// Sets *limit to the read limit that a "query/maxRead" result gives, and
// tells whether it gave one: an empty result or one that is no integer
// leaves it.
bool ReadLimitOf(Tcl_Obj *resultObj, int *limit) {
    int value;
    bool empty = resultObj->bytes != nullptr && resultObj->length == 0;
    if (empty || Tcl_GetIntFromObj(nullptr, resultObj, &value) != TCL_OK) {
        return false;
    }
    *limit = value;
    return true;
}

Failure RouteResult(TransformControl *ctrl, Tcl_Obj *resultObj,
                    ResultDisposition disposition) {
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
        ResultBytes bytes(resultObj, ctrl->words->byteArrayType);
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
        ResultBytes bytes(resultObj, ctrl->words->byteArrayType);
        return RouteBytes(ctrl, bytes.data(), bytes.length(), disposition);
    }
    case RESULT_TO_READ_LIMIT:
        ReadLimitOf(resultObj, &ctrl->maxRead);
        break;
    case RESULT_DISCARD:
        break;
    }
    return err != 0 ? TakeFailure(ctrl, err) : Failure();
}

// The interpreter a callback of the record may run in now, or null.
Tcl_Interp *EvalInterp(const TransformControl *ctrl) {
    Tcl_Interp *interp = CallbackInterp(ctrl);
    return interp == nullptr || Tcl_InterpDeleted(interp) ? nullptr : interp;
}

// The interpreter of one callback of the record's own thread, held for
// the call: by the running operation where one holds it, which also made
// sure of the thread, else by the call itself. Null where the script may
// not run now.
class CallInterp {
public:
    explicit CallInterp(const TransformControl *ctrl) {
        if (ctrl->operating) {
            // What may have changed since the operation began: a script
            // closed the channel, deleted the interpreter, or the thread
            // began its exit.
            if (!ctrl->closed && !ctrl->finished && !Tcl_InterpDeleted(ctrl->interp)) {
                interp_ = ctrl->interp;
            }
        } else {
            interp_ = EvalInterp(ctrl);
            if (interp_ != nullptr) {
                held_ = true;
                Tcl_Preserve(interp_);
            }
        }
    }
    ~CallInterp() {
        if (held_) {
            Tcl_Release(interp_);
        }
    }
    CallInterp(const CallInterp &) = delete;
    CallInterp &operator=(const CallInterp &) = delete;

    Tcl_Interp *get() const { return interp_; }

private:
    Tcl_Interp *interp_ = nullptr;
    bool held_ = false;
};

// Evaluates the prefix's elements, the operation and the data word in
// interp, which the caller found alive and holds.
int Evaluate(TransformControl *ctrl, Tcl_Interp *interp, Tcl_Obj *prefix, Tcl_Size prefixc,
             Tcl_Obj *const prefixv[], Operation operation, Tcl_Obj *dataWord) {
    Tcl_Obj *word = KeptWord(ctrl->words->operations[operation], operationNames[operation]);
    CallbackWords words(prefix, prefixc, prefixv, word, dataWord);
    return words.Eval(interp);
}

// Evaluates one callback in interp, which the caller found alive and holds.
int Invoke(TransformControl *ctrl, Tcl_Interp *interp, Operation operation,
           Tcl_Obj *dataWord, ResultDisposition disposition, bool preserveResult,
           Failure *failure) {
    SavedResult saved(interp, preserveResult);
    Tcl_Size prefixc;
    Tcl_Obj **prefixv;
    Tcl_Obj *prefix = CommandPrefix(ctrl);
    if (Tcl_ListObjGetElements(interp, prefix, &prefixc, &prefixv) != TCL_OK) {
        // The host's message about the list is the cause, and stays.
        if (failure != nullptr) {
            *failure = ScriptFailure(interp, TCL_ERROR, operation);
        }
        return TCL_ERROR;
    }
    int code = Evaluate(ctrl, interp, prefix, prefixc, prefixv, operation, dataWord);
    if (code != TCL_OK) {
        if (failure != nullptr) {
            *failure = ScriptFailure(interp, code, operation);
        }
    } else if (!ctrl->closed || (ctrl->delivery != nullptr && ctrl->delivery->rescue != nullptr)) {
        // A script that removed its layer in an input call still hands
        // that call its result.
        Failure routing = RouteResult(ctrl, Tcl_GetObjResult(interp), disposition);
        if (routing) {
            code = TCL_ERROR;
            if (failure != nullptr) {
                *failure = std::move(routing);
            }
        }
    }
    // A failed creation keeps its error in the interpreter: transform
    // raises it.
    bool creation = operation == OP_CREATE_WRITE || operation == OP_CREATE_READ;
    if (!preserveResult && !(creation && code != TCL_OK)) {
        Tcl_ResetResult(interp);
    }
    return code;
}

}  // namespace

int InvokeCallback(TransformControl *ctrl, Operation operation,
                   const unsigned char *data, int length,
                   ResultDisposition disposition, bool preserveResult,
                   Failure *failure) {
    if (!ctrl->operating && !InOwnThread(ctrl)) {
        return ForwardCallback(ctrl, operation, data, length, disposition, failure);
    }
    CallInterp interp(ctrl);
    if (interp.get() == nullptr) {
        return TCL_ERROR;
    }
    Tcl_Obj *dataWord = length > 0 ? DataWord(ctrl, data, length)
                                   : KeptWord(ctrl->words->emptyData, nullptr);
    return Invoke(ctrl, interp.get(), operation, dataWord, disposition, preserveResult,
                  failure);
}

int InvokeCallbackWord(TransformControl *ctrl, Operation operation, Tcl_Obj *dataWord,
                       ResultDisposition disposition, bool preserveResult,
                       Failure *failure) {
    if (!ctrl->operating && !InOwnThread(ctrl)) {
        Tcl_Size length;
        const unsigned char *data = Tcl_GetByteArrayFromObj(dataWord, &length);
        return ForwardCallback(ctrl, operation, data, length, disposition, failure);
    }
    CallInterp interp(ctrl);
    if (interp.get() == nullptr) {
        return TCL_ERROR;
    }
    return Invoke(ctrl, interp.get(), operation, dataWord, disposition, preserveResult,
                  failure);
}

OperationScope::OperationScope(TransformControl *ctrl) : ctrl_(ctrl) {
    // A nested operation of the same record runs under the outer one's.
    if (ctrl->operating) {
        return;
    }
    interp_ = EvalInterp(ctrl);
    if (interp_ != nullptr) {
        Tcl_Preserve(interp_);
        ctrl->operating = true;
    }
}

OperationScope::~OperationScope() {
    if (interp_ != nullptr) {
        ctrl_->operating = false;
        Tcl_Release(interp_);
    }
}

Failure RouteBytes(TransformControl *ctrl, const unsigned char *src, Tcl_Size n,
                   ResultDisposition disposition) {
    if (disposition == RESULT_TO_DOWNSTREAM || disposition == RESULT_TO_CHANNEL) {
        int err = WriteBelow(ctrl, src, n);
        return err != 0 ? TakeFailure(ctrl, err) : Failure();
    }
    if (disposition != RESULT_TO_BUFFER) {
        return Failure();
    }
    Delivery *d = ctrl->delivery;
    if (d != nullptr && d->rescue != nullptr) {
        return ResultBufferAppend(d->rescue, src, n) ? Failure() : Failure(ENOMEM, nullptr);
    }
    if (d != nullptr && ResultBufferLength(&ctrl->result) == 0) {
        Tcl_Size direct = n < d->room ? n : d->room;
        std::memcpy(d->dst, src, static_cast<std::size_t>(direct));
        d->dst += direct;
        d->room -= direct;
        d->placed += direct;
        src += direct;
        n -= direct;
    }
    if (!ResultBufferAppend(&ctrl->result, src, n)) {
        return Failure(ENOMEM, nullptr);
    }
    return Failure();
}

void EvaluateForwarded(TransformControl *ctrl, Operation operation,
                       const unsigned char *data, Tcl_Size length,
                       ResultDisposition disposition, ForwardAnswer *answer) {
    Tcl_Interp *interp = EvalInterp(ctrl);
    if (interp == nullptr) {
        answer->Refuse(FORWARD_INTERP_DELETED);
        return;
    }
    InterpHold interpHold(interp);
    // The thread is in its event loop, whose result is not the script's.
    SavedResult saved(interp, true);
    Tcl_Obj *prefix = ctrl->command != nullptr ? ctrl->command : MovedPrefix(ctrl);
    Tcl_IncrRefCount(prefix);
    Tcl_Obj *empty = KeptWord(ctrl->words->emptyData, nullptr);
    Tcl_Obj *dataWord = empty;
    if (length > 0) {
        dataWord = length <= DATA_WORD_KEEP ? TakeSpare(ctrl) : nullptr;
        if (dataWord == nullptr) {
            dataWord = Tcl_NewByteArrayObj(data, length);
            Tcl_IncrRefCount(dataWord);
        } else {
            std::memcpy(Tcl_SetByteArrayLength(dataWord, length), data,
                        static_cast<std::size_t>(length));
        }
    }
    Tcl_Size prefixc;
    Tcl_Obj **prefixv;
    int code = Tcl_ListObjGetElements(interp, prefix, &prefixc, &prefixv);
    if (code == TCL_OK) {
        code = Evaluate(ctrl, interp, prefix, prefixc, prefixv, operation, dataWord);
    }
    if (code != TCL_OK) {
        Failure failure = ScriptFailure(interp, code, operation);
        answer->SetFailure(failure.code(), failure.cause());
    } else {
        answer->SetResult(Tcl_GetObjResult(interp), disposition, ctrl->words->byteArrayType);
    }
    if (dataWord != empty) {
        // A result that is the data word would keep it from the spares.
        Tcl_ResetResult(interp);
        RecycleWord(ctrl, dataWord);
    }
    Tcl_DecrRefCount(prefix);
}

void ReportForwarded(TransformControl *ctrl, int code, const unsigned char *cause,
                     Tcl_Size length, ForwardAnswer *answer) {
    Tcl_Interp *interp = LiveInterp(ctrl);
    if (interp == nullptr || Tcl_InterpDeleted(interp)) {
        answer->Refuse(FORWARD_INTERP_DELETED);
        return;
    }
    InterpHold interpHold(interp);
    LeaveBackgroundFailure(interp, Failure(code, Tcl_NewStringObj(
            reinterpret_cast<const char *>(cause), length)));
}

void ForwardAnswer::SetResult(Tcl_Obj *result, ResultDisposition disposition,
                              const Tcl_ObjType *byteArrayType) {
    if (disposition == RESULT_TO_READ_LIMIT) {
        hasLimit_ = ReadLimitOf(result, &limit_);
        return;
    }
    if (disposition == RESULT_DISCARD) {
        return;
    }
    ResultBytes bytes(result, byteArrayType);
    if (bytes.length() > 0) {
        bytes_ = static_cast<unsigned char *>(TavoAlloc(static_cast<std::size_t>(bytes.length())));
        std::memcpy(bytes_, bytes.data(), static_cast<std::size_t>(bytes.length()));
        length_ = bytes.length();
    }
}
