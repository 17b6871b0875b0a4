#pragma once
// <windows.h> for the core's Windows pieces. Windows defines macros named
// like routines of the core (Yield, MessageBox, min, max); they go, and the
// Windows functions are called by their explicit names (MessageBoxW).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef Yield
#undef MessageBox
