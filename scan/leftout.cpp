// The entries left out of the copy list for their kind.
#include "scan/leftout.h"

#include <string>

#include "console/conout.h"
#include "platform/os.h"
#include "platform/settings.h"

uint32_t LeftOutCount;

const char* KindText(uint8_t kind)
{
    // A kind without a case of its own gets the default text, so callers can append the result
    // unchecked.
    switch (kind) {
    case EntryLinkToDir: return "a link to a directory";
    case EntryDanglingLink: return "a link whose target can not be reached";
    case EntryLinkToOther: return "a link to a FIFO, socket or device";
    case EntryFifo: return "a FIFO";
    case EntrySocket: return "a socket";
    case EntryDevice: return "a device";
    case EntryLinkDenied: return "a link to a file its owner can not read";
    case EntryLink: return "a symbolic link";
    default: return "not a plain file";
    }
}

void NoteLeftOut(const char* path, uint8_t kind)
{
    // Counted before the verbosity test, so the total includes entries that are not named: with a
    // single -v, Verbosity is 1 and only the count changes.
    ++LeftOutCount;
    if (Verbosity < 2) return;
    ConBreak();
    ConPutsName("", path);
    // The leading space separates this text from the path just written.
    std::string text = std::string(" is not copied: ") + KindText(kind) + ".";
    ConPuts(text.c_str());
    ConBreak();
}

void ResetLeftOut()
{
    LeftOutCount = 0;
}
