// Making the destination directories a file needs, for the walker as it
// reaches the file, or ahead of it for the engine.
#pragma once

#include <cstddef>
#include <vector>

// The source file whose destination a path is, and where the directory
// parts of the two end, so a directory made for a source directory can be
// given that one's bits.
struct DirSource {
    const char* src;   // a full drive path
    size_t srcDirLen;  // its directory part, with the last backslash
    size_t destDirLen; // the same for the destination path
};

// Creates every missing directory on the way to the file path names; path
// is written while it works and left as found. A directory below DestPath
// takes the bits of the source directory it stands for. A path with a "."
// or ".." component has each of its named components made in turn (those
// two skipped), D:\md2 included for D:\md2\..\y\f. 0, or 1 when a
// directory could not be made, with the error number of that failure
// (ENOENT, EACCES, EROFS, ENOSPC, ...).
int MakeDestDirs(char* path, const DirSource& source);

// The same ahead of the walker (MakeDirectoryAhead): the slots of the
// directories made are appended to held. 0 when every directory on the
// way was made or was there by that name; -1 when one could not be made
// (the walker then tries again in its turn, and reports).
int MakeDestDirsAhead(char* path, const DirSource& source, std::vector<int>* held);
