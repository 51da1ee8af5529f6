// The error stream's side that the ending-signal handler uses.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

// From the handler of an ending signal, which does not return: writes out
// what the error stream holds and has not yet written, each byte once (the
// stream's own writes keep the ending signals out until they have counted
// what they wrote), giving up on a reader that takes nothing for a second;
// then takes back a display still standing at the end (ErrWriteDisplay).
// Safe to call from a signal handler on the thread that writes the stream,
// and only from one that ends the process.
void WriteErrOnSignal();
