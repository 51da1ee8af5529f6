// Path qualification: a path as typed to the canonical E:\DIR\NAME form.
#pragma once

#include <cstdint>

// Wildcard states, also the results of a qualification that succeeds.
constexpr int16_t WildNone = 0;   // no wildcard
constexpr int16_t WildInName = 1; // "*" or "?" in the last component only
constexpr int16_t WildInDir = 2;  // a wildcard in a component a '\' follows

constexpr int16_t QualifyBadLetter = -1; // not A to Z before the colon
constexpr int16_t QualifyBadDrive = -2;  // drive above 26, or no current dir
constexpr int16_t QualifyBadChar = -3;   // " : < > [ ] | after the drive
constexpr int16_t QualifyDoubleSep = -4; // two separators in a row
constexpr int16_t QualifyBadName = -5;   // .abc, A.B.C
constexpr int16_t QualifyBadDots = -6;   // ..., A..B, ..x, .. above root
constexpr int16_t QualifyTooLong = -7;   // the result would not fit

// Rewrites path, in place, as a drive letter in upper case, a colon, a
// backslash and the components in upper case separated by single
// backslashes, "." and ".." resolved, no trailing backslash but at the
// root. path is a buffer of PathMax bytes. drive (1 to 26, 0 for none)
// names the drive of a path without one; cwd, when not null, is the current
// directory to use for a relative path. A wildcard state, or a negative
// code (the buffer then holds a partial rewrite).
int16_t QualifyPath(char* path, uint16_t drive, const char* cwd);

// The drive number of a letter: 1 for A or a, ..., 26 for Z or z; 0 for any
// other character.
uint16_t DriveNumber(char letter);

// The upper-case letter of drive number (1 to 26).
char DriveLetter(uint16_t number);

// Writes into dir (PathMax bytes) the drive and, for a spec whose path is
// relative, the current directory of that drive ending in a backslash.
// Returns the offset in spec just after a leading drive letter and colon.
// -1 when the drive has no current directory or the text would not fit
// (dir then holds no usable text).
int QualifyDir(char* dir, const char* spec);

// Tests only: forgets the current drive's letter that QualifyDir remembers
// from its first use, so the next use asks again.
void ResetScanDrive();
