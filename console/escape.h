// How names and paths are shown on the console. A byte that could drive a
// terminal is shown as "?x" and two lower-case hex digits (ESC as ?x1b), so
// a name can not move the cursor, change colours, set the window title or
// hide itself. '?' because the backslash separates path components here, so
// "\x1b" could be a directory and a file "x1b". A host name's '\', '*' and
// '?', which a drive path carries encoded (os.h), are shown the same way
// (?x5c, ?x2a, ?x3f) and its ':' as itself, so on a file line "?x" always
// marks an escaped byte.
#pragma once

#include <string>

// The text as the console shows it. An encoded pair is shown decoded: ':'
// as itself, any other byte as ?xHH. Escaped, each byte as ?xHH: the bytes
// below 0x20, DEL (0x7F), the C1 controls as UTF-8 encodes them (0xC2 0x80
// to 0xC2 0x9F) and a byte from 0x80 to 0x9F that is not part of a valid
// UTF-8 sequence (a terminal in an 8-bit mode takes 0x9B as CSI). Every
// other byte stands as it is: printable ASCII, valid UTF-8, and the bytes
// from 0xA0 up that are no valid UTF-8 (printable in the 8-bit character
// sets, a replacement mark on a UTF-8 terminal).
// Returns text itself when nothing in it is escaped, with no copy made;
// otherwise the escaped form, kept in *held. text must not be null.
const char* EscapeName(const char* text, std::string* held);
