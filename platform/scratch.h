// The scratch file a copy is written to before it takes the target's name.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/hostat.h"
#include "platform/os.h"

// Where a copy is written before it gets the target's name: fd, unnamed
// (an O_TMPFILE: no name until it is placed), and while it has a temporary
// name, tempName (a name in the directory: relative to tempDirFd, a
// handle of its own of the directory, else to the directory handle given)
// and its held slot. Locked while it exists.
struct Scratch {
    int fd = -1;
    bool unnamed = false;   // no name at all until placed
    bool replacing = false; // a target existed when it was opened
    int held = -1;          // the held slot of its temporary name
    int tempDirFd = -1;     // a handle of the directory its name is in
    std::string tempName;   // the temporary name, "" when none
    bool timed = false;     // its times were set, to be set again where
    int64_t mtime = 0;      // the placing moves them
    int64_t mtimeNs = 0;
    uint64_t device = 0; // of its directory, where known (0: not)
};

// Opens the scratch file for the target hostTarget, split in at: an unnamed
// file where the file system has them, else a hidden named one
// ".NAME.tresyn-XXXXXX" (held for the signal handler: none is made that can
// not be, EMFILE); locked either way. Before the first scratch file of the
// run in a directory, removes the temporary files that killed runs left
// there: unlocked ones whose names the source's directory (of hostSource)
// does not hold, since the run copies and compares those. Copies into that
// directory from other threads wait until that is done, so nothing the run
// places there is taken for one. 0, or -1 with errno.
// An unnamed file is made with the bits unnamedBits (less the umask): no
// one can reach it before it has a name. A named one is made 0600.
int OpenScratch(const HostAt& at, const char* hostTarget, const char* hostSource, bool replacing,
                Scratch* scratch, mode_t unnamedBits = 0600);

// The run made the directory hostDir (a host path as the targets in it
// have): it holds no left temporary files, and is not swept.
void NoteDirectoryMade(const char* hostDir);

// Gives the complete scratch file the target's name and closes it: a new
// target is linked in (failing with EEXIST if one appeared), or, a named
// scratch file with overwrite, renamed to it; a replacement gets a
// temporary name and is renamed over the old target (overwrite), or linked
// (not overwrite). 0; or -1 with errno, the scratch file removed and the
// target as it was.
int PlaceScratch(Scratch* scratch, const HostAt& at, const char* hostTarget, bool replacing,
                 bool overwrite);

// Gives the complete scratch file a replacement's name by exchanging it
// with the old target: the scratch file gets a temporary name (held) and
// is closed, then the two names are exchanged, so the old file has the
// temporary name, *keptName, afterwards. beforeExchange runs just before
// (false: not exchanged, errno kept). 0; or -1 with errno (EINVAL, ENOSYS,
// EOPNOTSUPP: the file system can not exchange two names), the scratch
// file removed and the target as it was.
int ExchangeScratch(Scratch* scratch, const HostAt& at, const char* hostTarget,
                    std::string* keptName, const std::function<bool()>& beforeExchange);

// Closes and removes a scratch file that is not to be placed.
void DropScratch(Scratch* scratch, const HostAt& at);

// A fresh temporary name ".NAME.tresyn-XXXXXX" for the target name, as a
// scratch file gets (a symbolic link copied is made under one).
std::string ScratchTempName(const char* name);
