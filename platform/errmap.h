// Error numbers mapped to the service's return codes.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <cstdint>

// What an error number stood for: the same number means another thing on
// the source, on the target, when the target's name was made, or in a
// search (ENOENT: the file, a directory on the way, a name the file system
// refused in a directory that is there, nothing to list).
enum ErrnoSide { ErrnoSource, ErrnoTarget, ErrnoTargetName, ErrnoSearch };

// The service return code (os.h) for err seen on side; never 0. Every code
// it gives has a message text: a number that no cause of the map names
// gives ErrorErrnoBase plus the number (on a search: ErrorPathNotFound).
uint32_t CodeForErrno(int err, ErrnoSide side);
