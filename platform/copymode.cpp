// Who a copy belongs to and which permission bits it carries: a copy never
// gives anyone access that its source did not give them. The owner of a
// file may change its bits at will, so whether a user may own the copy is a
// question of reading the source; the bits of the group and the others are
// cut to what the users in those classes had on the source.
#include <sys/stat.h>

#include "platform/copymode.h"

namespace {

// The three permission triples of a mode, each as 0-7.
mode_t OwnerBits(mode_t mode)
{
    return (mode >> 6) & 7;
}
mode_t GroupBits(mode_t mode)
{
    return (mode >> 3) & 7;
}
mode_t OtherBits(mode_t mode)
{
    return mode & 7;
}

} // namespace

bool MayOwnCopy(const struct stat& source, uid_t owner)
{
    if (owner == 0) return true; // reads every file anyway
    if (owner == source.st_uid) return (source.st_mode & S_IRUSR) != 0;
    // Whether owner is in the source's group or not, both classes read it.
    return (source.st_mode & S_IRGRP) && (source.st_mode & S_IROTH);
}

mode_t CopyModeFor(const struct stat& source, uid_t owner, gid_t group)
{
    mode_t mode = source.st_mode;
    bool sameOwner = owner == source.st_uid;
    bool sameGroup = group == source.st_gid;
    // The users that may stand in a class of the copy: the source's owner
    // when the copy has another owner, the source's group when the copy has
    // another group, and anyone else; each class gets what all of them had.
    mode_t ownerLimit = sameOwner ? 7 : OwnerBits(mode);
    mode_t groupLimit = sameGroup ? 7 : GroupBits(mode);
    mode_t group3 = GroupBits(mode) & ownerLimit & (sameGroup ? 7 : OtherBits(mode));
    mode_t other3 = OtherBits(mode) & ownerLimit & groupLimit;
    mode_t bits = (OwnerBits(mode) << 6) | (group3 << 3) | other3 | (mode & S_ISVTX);
    // Running as someone else is only for the one who made it so.
    if (sameOwner && sameGroup) bits |= mode & (S_ISUID | S_ISGID);
    return bits;
}
