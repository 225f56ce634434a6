// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// resultBuffer.cpp: the byte queue that holds transformed input until the
// reader asks for it, and transformed output until the level below takes it.

#include "tavoInt.h"

#include <cstring>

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

void ResultBufferDiscard(ResultBuffer *r, Tcl_Size n) {
    if (n >= r->used) {
        r->used = 0;
        r->head = 0;
        // A drained buffer keeps a block the size of everyday results for
        // the next one; a large one would stay with an idle layer.
        if (r->allocated > RESULT_BUFFER_KEEP) {
            ResultBufferClear(r);
        }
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

Tcl_Size ResultBufferTake(ResultBuffer *r, unsigned char *dst, Tcl_Size n) {
    Tcl_Size count = n < r->used ? n : r->used;
    if (count <= 0) {
        return 0;
    }
    std::memcpy(dst, r->buf + r->head, static_cast<std::size_t>(count));
    ResultBufferDiscard(r, count);
    return count;
}

bool ResultBufferAppend(ResultBuffer *r, const unsigned char *src, Tcl_Size n) {
    if (n <= 0) {
        return true;
    }
    if (n > r->allocated - r->head - r->used) {
        if (r->head > 0) {
            std::memmove(r->buf, r->buf + r->head, static_cast<std::size_t>(r->used));
            r->head = 0;
        }
        if (n > r->allocated - r->used) {
            // Sized by what waits, not by what is held, so that a large
            // result read out leaves room for the next one. Written so
            // that nothing overflows near the host's limit.
            if (r->used > TAVO_MAX_BLOCK - RESULT_BUFFER_INCREMENT - n) {
                return false;
            }
            Tcl_Size size = r->used + n + RESULT_BUFFER_INCREMENT;
            if (r->used == 0) {
                // Nothing to keep: the old block goes before the new one
                // is asked for, and no copy is made.
                ResultBufferClear(r);
            }
            void *grown = r->allocated == 0
                    ? TavoAttemptAlloc(static_cast<std::size_t>(size))
                    : TavoAttemptRealloc(r->buf, static_cast<std::size_t>(size));
            if (grown == nullptr) {
                return false;
            }
            r->buf = static_cast<unsigned char *>(grown);
            r->allocated = size;
        }
    }
    std::memcpy(r->buf + r->head + r->used, src, static_cast<std::size_t>(n));
    r->used += n;
    return true;
}
