// What the target's file system keeps: names, times on a rename,
// permission bits.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <cstdint>

#include "platform/errmap.h"
#include "platform/hostat.h"

// ErrorInvalidName when the target's file system refuses names like FAT
// and at.name is one of them (a character of " * : < > ? \ |, a control
// character, a dot or blank at its end); else 0. hostTarget is the path
// that at was split from.
uint32_t CheckTargetName(const HostAt& at, const char* hostTarget);

// Whether the file system of the target's directory changes a file's
// times when it is renamed or linked (FUSE file systems do as they like):
// TimesMaybeMoved until one placement there was seen (NoteTimesMoved).
// device, when not 0, is the directory's: no status call then.
enum TimesAfterRename { TimesKept, TimesMoved, TimesMaybeMoved };
TimesAfterRename TimesMovedByRename(const HostAt& at, const char* hostTarget, uint64_t device);

// A placement on that file system was seen to move the times, or not.
void NoteTimesMoved(const HostAt& at, const char* hostTarget, uint64_t device, bool moved);

// Whether the file system of the target's directory keeps a time set on a
// symbolic link: yes; no (a link there keeps the time of its making, and
// the copy of a link sets none: a network share's server may set its
// target's instead); not known yet (a disk format through FUSE), to be seen
// at the first link whose time is set there (NoteLinkTimes). device, when
// not 0, is the directory's.
enum LinkTimes : uint8_t { LinkTimesKept, LinkTimesNotSet, LinkTimesUnknown };
LinkTimes LinkTimesOf(const HostAt& at, const char* hostTarget, uint64_t device);

// True when hostDir is the root directory of a FAT file system, which no
// entry holds a time for (fusefat ends the whole mount at a try).
bool IsTimelessRoot(const char* hostDir);

// A time set on a link on device was seen to stay (kept) or not.
void NoteLinkTimes(uint64_t device, bool kept);

// False where the file system of the target's directory makes no file
// without a name (O_TMPFILE), found once per device.
bool MakesUnnamedFiles(const HostAt& at, const char* hostTarget, uint64_t device);

// The side to map err by after the target's name could not be made: the
// name itself (ErrnoTargetName) when its directory is there and err is
// what file systems give for a name they refuse (ENOENT only on one that
// refuses names: FAT, exFAT, NTFS, a disk format through FUSE); else
// ErrnoTarget.
ErrnoSide NameSide(int err, const HostAt& at, const char* hostTarget);

// True when a permission call failed with err only because the file system
// can not hold the bits: it has no such call, or it refuses the mode on a
// file that owner says the process owns (or the process is root).
bool ModeNotHeld(int err, bool owner);
