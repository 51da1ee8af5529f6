// Response files read in text mode.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <cstdint>

// Response-file handles (OpenResponseFile) are read in text mode: true when
// fd is one of them.
bool IsResponseHandle(int fd);

// Reads up to count bytes of the response file fd in text mode. The number
// read, 0 at the end, -1 on an error.
int32_t ReadResponseText(int fd, char* out, int32_t count);

// fd is being closed: it is no response file any more.
void ForgetResponseHandle(int fd);
