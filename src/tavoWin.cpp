// Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
// tavoWin.cpp: the entry point of the Windows library.
//
// The package keeps no per-process or per-thread state, so there is nothing
// to set up or tear down: every notification succeeds.

#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

#endif  // _WIN32
