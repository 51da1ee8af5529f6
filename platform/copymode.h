// The owner and permission bits a copy may be given.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <sys/types.h>

struct stat;

// True when the user owner may be given a copy of the file whose status is
// source: owner may read the source already (owning a file lets one change
// its permission bits, so its owner can always read it).
bool MayOwnCopy(const struct stat& source, uid_t owner);

// The permission bits (07777) for a copy of source that belongs to owner
// and group: the source's owner triple; the group and other triples cut so
// that no user gets more than the source gave them; set-user-ID and
// set-group-ID only when owner and group are the source's.
mode_t CopyModeFor(const struct stat& source, uid_t owner, gid_t group);
