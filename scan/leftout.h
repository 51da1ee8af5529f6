// Entries a search matched by name but the copy list leaves out for their
// kind: links to directories, dangling links, FIFOs, sockets and devices,
// and (as root) links to files that their owner could not read.
// Never a failure; named under -vv, and counted for the run's summary.
#pragma once

#include <cstdint>

// Entries left out for their kind so far in this run.
extern uint32_t LeftOutCount;

// What an entry of kind (EntryKind, os.h) is, as a line names it ("a link
// to a directory"); never null.
const char* KindText(uint8_t kind);

// path (a drive path) is left out for its kind: counted, and under -vv
// named on a line of its own ("... is not copied: a FIFO.").
void NoteLeftOut(const char* path, uint8_t kind);

// Tests only: LeftOutCount back to 0.
void ResetLeftOut();
