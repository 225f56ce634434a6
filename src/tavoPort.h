// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// tavoPort.h: what differs between the Tcl hosts the package builds for.
//
// Tcl 8.6 and Tcl 9.0 differ, for this package, in the type of lengths,
// the close and seek fields of the channel type record, the allocator's
// size argument and the stub requirement. Everything else reads the same
// on both; the channel operations never test the host themselves.

#ifndef TAVO_PORT_H
#define TAVO_PORT_H

// 8.6's tcl.h turns the locks and conditions into nothing unless told that
// the host has threads. Calls forwarded between threads need the real ones;
// a host built without threads makes them no-ops itself, and its channels
// never change threads.
#ifndef TCL_THREADS
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): tcl.h tests the macro
#define TCL_THREADS 1
#endif
#include <tcl.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#if TCL_MAJOR_VERSION < 9

// 8.6 counts in int. Releases from 8.6.14 on declare Tcl_Size themselves.
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif

// The stub table asked for: the oldest release with the channel type
// record version 5 and the raw channel calls.
inline constexpr const char *TAVO_TCL_REQUIRED = "8.5";

// 8.6 takes the close operation through close2Proc when closeProc holds
// TCL_CLOSE2PROC, and calls a level seekable only when seekProc is set.
#define TAVO_SEEK_PROC TransformSeek

// 8.6 announces input it buffers with a timer that names the top level,
// and removing that level leaves the timer behind, pointing at freed
// memory: only clearing the channel's handlers cancels it.
inline constexpr bool TAVO_INPUT_TIMER_OUTLIVES_LEVEL = true;

#else  // Tcl 9

inline constexpr const char *TAVO_TCL_REQUIRED = "9.0";

// 9.0 seeks through wideSeekProc alone; seekProc is an unused field.
#define TAVO_SEEK_PROC nullptr

inline constexpr bool TAVO_INPUT_TIMER_OUTLIVES_LEVEL = false;

#endif

// The largest block the package asks for: the host's limit on one
// allocation and on one byte array.
inline constexpr Tcl_Size TAVO_MAX_BLOCK = TCL_SIZE_MAX;

// ---------------------------------------------------------------------------
// Memory. The package's own blocks come from Tcl's allocator. A build for
// memory checkers routes them to the system allocator instead: Tcl pools
// freed blocks, which hides a use after free from ASan and valgrind.

#ifdef TAVO_SYSTEM_ALLOC
#include <cstdlib>
inline void *TavoAlloc(std::size_t n) {
    void *p = std::malloc(n);
    if (p == nullptr) {
        Tcl_Panic("unable to alloc %lu bytes", static_cast<unsigned long>(n));
    }
    return p;
}
inline void *TavoAttemptAlloc(std::size_t n) { return std::malloc(n); }
inline void *TavoAttemptRealloc(void *p, std::size_t n) { return std::realloc(p, n); }
inline void TavoFree(void *p) { std::free(p); }
#else
// Callers never ask for more than TAVO_MAX_BLOCK, which fits the size
// argument of either host's allocator.
#if TCL_MAJOR_VERSION < 9
using TavoAllocSize = unsigned int;
#else
using TavoAllocSize = std::size_t;
#endif
// Panics, as the host does, when there is no memory.
inline void *TavoAlloc(std::size_t n) {
    return Tcl_Alloc(static_cast<TavoAllocSize>(n));
}
inline void *TavoAttemptAlloc(std::size_t n) {
    return Tcl_AttemptAlloc(static_cast<TavoAllocSize>(n));
}
inline void *TavoAttemptRealloc(void *p, std::size_t n) {
    return Tcl_AttemptRealloc(static_cast<char *>(p), static_cast<TavoAllocSize>(n));
}
inline void TavoFree(void *p) { Tcl_Free(static_cast<char *>(p)); }
#endif

// ---------------------------------------------------------------------------
// The type of pure byte arrays, to spot results that need no conversion.
// Tcl 9 registers it under no name, so it is read off a fresh one.
inline const Tcl_ObjType *ByteArrayType() {
    Tcl_Obj *probe = Tcl_NewByteArrayObj(nullptr, 0);
    const Tcl_ObjType *type = probe->typePtr;
    Tcl_DecrRefCount(probe);
    return type;
}

// ---------------------------------------------------------------------------
// The lower driver's seek: the wide operation where it has one; 8.6 drivers
// may offer only the long one.
inline Tcl_WideInt SeekDriver(const Tcl_ChannelType *type, ClientData data,
                              Tcl_WideInt offset, int seekMode, int *errorCodePtr) {
    if (Tcl_DriverWideSeekProc *wide = Tcl_ChannelWideSeekProc(type)) {
        return wide(data, offset, seekMode, errorCodePtr);
    }
#if TCL_MAJOR_VERSION < 9
    if (Tcl_DriverSeekProc *seek = Tcl_ChannelSeekProc(type)) {
        if (offset < LONG_MIN || offset > LONG_MAX) {
            *errorCodePtr = EOVERFLOW;
            return -1;
        }
        return seek(data, static_cast<long>(offset), seekMode, errorCodePtr);
    }
#endif
    *errorCodePtr = EINVAL;
    return -1;
}

#endif  // TAVO_PORT_H
