// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

// Puts the terminal back as it was found, if the keyboard changed it.
// Safe to call from a signal handler and more than once.
void RestoreTerminal();

// The copy service names its temporary file (a host path) while it exists,
// so a terminating signal can remove it; null when there is none. The text
// is copied into a static buffer, so the handler never allocates.
void HoldTempFile(const char* hostPath);
