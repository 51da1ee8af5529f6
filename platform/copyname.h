// How a copy takes its target's name: what the copy of a file and the copy
// of a symbolic link share.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/hostat.h"
#include "platform/os.h"

// True when a status read now is the file the plan saw.
bool IsFileSeen(const struct stat& now, const FileStatus& seen);

// After an exchange of names put the old target at kept (a name in
// to.dirFd): it must be the file the plan saw. If it is, ahead it is kept
// aside, open and locked, in ahead's keptName and keptFd; else it is
// removed at once. If it is not, the two are exchanged back and the new
// copy, now at kept, removed. True when the old target was the one seen.
bool SettleTakenAside(const HostAt& to, const std::string& kept, const CopyInPlan& plan,
                      CopyAhead* ahead);

// True for the error numbers of an exchange of two names that the file
// system can not make.
bool CannotExchange(int err);

// False once the file system on device was found unable to exchange two
// names: a replacement there is not made ahead (its old file could not be
// kept aside), and one made at the walker is renamed over its old file.
bool ExchangesNames(uint64_t device);
void NoteNoExchange(uint64_t device);

// CopyInto for a source that is a symbolic link (under -a): to is destName
// (encoded) split in dest as a host name, hostTarget its host path. As
// CopyInto says.
uint32_t CopyLinkInto(const SourceFile& source, const RunDir& dest, const char* destName,
                      const HostAt& to, const char* hostTarget, const CopyInPlan& plan,
                      CopyAhead* ahead);
