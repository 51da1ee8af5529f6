// The test seams at the entry of the calls they cover.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include "platform/libc.h"

// The fault seam (libc.h), at the entry of each call it covers: calls the
// hook of SetCallPause when it chose this call; then 0 when the call is to
// run, or, when SetCallFault chose it, the error (or code), errno set.
int FaultFor(FaultCall call);

// The copy service's pause point: runs the hook of SetCopyPauseHook, if any.
void PauseCopyForTests();
