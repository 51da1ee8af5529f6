// The terminal's mode on the ways out and back of the process: called from
// the signal handlers (process.cpp), served by the keyboard.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

// Puts the terminal back as it was found, if the keyboard changed it.
// Safe to call from a signal handler and more than once.
void RestoreTerminal();

// Before the process stops (SIGTSTP): puts the terminal back like
// RestoreTerminal, remembering whether the keyboard's mode was in force.
// Safe to call from a signal handler.
void SuspendTerminal();

// After the process continues (SIGCONT): puts the keyboard's mode back if it
// was in force before the stop, when the process is in the foreground.
// Safe to call from a signal handler.
void ResumeTerminal();
