// Stand-ins for the two symbols of Tcl's stub library, which Debian does not
// ship for Windows. They let the check link the package's objects into a DLL
// whose export table and imports can be read; that DLL is never loaded.

#include <tcl.h>

extern "C" {
const TclStubs *tclStubsPtr = nullptr;

const char *Tcl_InitStubs(Tcl_Interp *, const char *, int) {
    return nullptr;
}
}
