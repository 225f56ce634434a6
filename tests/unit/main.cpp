// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// Runs the unit tests inside a real interpreter. The package's sources
// reach Tcl through the stub table; Tavo_Init binds it, as a load would.
#undef USE_TCL_STUBS
#include <gtest/gtest.h>
#include <tcl.h>

extern "C" int Tavo_Init(Tcl_Interp *interp);

int main(int argc, char **argv) {
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tavo_Init(interp) != TCL_OK) {
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    return rc;
}
