// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// Stand-ins for the two symbols of Tcl's stub library, which Debian does not
// ship for Windows. They let the check link the package's objects into a DLL
// whose export table and imports can be read; that DLL is never loaded.

#include <tcl.h>

extern "C" {
const TclStubs *tclStubsPtr = nullptr;

// In parentheses: tcl.h makes the name a macro when stubs are used. Tcl 9's
// function also takes the stub table's magic number.
#if TCL_MAJOR_VERSION < 9
const char *(Tcl_InitStubs)(Tcl_Interp *, const char *, int) {
#else
const char *(Tcl_InitStubs)(Tcl_Interp *, const char *, int, int) {
#endif
    return nullptr;
}
}
