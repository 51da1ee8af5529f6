// Byte-wise comparison of a source and a destination of equal time and size.
#pragma once

#include <cstdint>

#include "copy/copystate.h"
#include "copy/decide.h"

constexpr int32_t CompareBufSize = 1048576;
constexpr int32_t CompareFirstChunk = 512;
constexpr int32_t CompareLastChunk = 524288;

extern char* SrcBuf; // made at the first comparison, never given back
extern char* DestBuf;

// Reads both files side by side in chunks of 512 bytes doubling to 524,288,
// through SrcHandle and DestHandle. XferSame when the contents are equal,
// XferInconsistent when they differ (" Content does not match." when bytes
// differ), XferDone when a file cannot be opened, read or closed (reported;
// a failed read as a copy's failed read is, by the reason for its code). A
// read that fails is never taken for a difference or a match.
XferState CompareFiles(const char* source, const char* dest);

// The same comparison without a word on the console and with buffers and
// handles of the calling thread's own, for a worker looking ahead: what it
// found, CompareFailed when anything failed (the walker then compares and
// reports itself).
CompareHint CompareQuietly(const char* source, const char* dest);
