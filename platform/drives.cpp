// placeholder until the drive map lands
#include "platform/os.h"
#include <cerrno>
int QueryCurrentDrive() { return 3; }
int QueryCurrentDir(int, char*, size_t) { return -1; }
int TranslatePath(const char*, char*, size_t) { errno = ENOENT; return -1; }
void ResetDriveMap() {}
