// What the process wrote to destinations, kept per file system for the
// flush at the end (FlushWrites, os.h).
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <cstdint>

#include "platform/os.h"

// path (a drive path, the one the caller was given) was made, replaced,
// changed or removed in the directory open as dirFd (or AT_FDCWD: the one
// hostPath, its host path, is in). Its file system is flushed before the
// process ends. Safe from any thread.
void NoteWritten(const char* path, int dirFd, const char* hostPath);

// The same for a file written in a run's directory, whose device is known:
// no status is read.
void NoteWrittenIn(const RunDir& dir, const char* name);

// NoteWritten where the device of dirFd is known to be device.
void NoteWrittenOn(const char* path, int dirFd, uint64_t device);
