// The keyboard: single keys without echo from a terminal, or the bytes of
// standard input when it is not one.
//
// On a terminal the mode is switched on the first keyboard call (not at
// start, so a run that asks nothing leaves the terminal alone) and put back
// on every way out: ExitProcess, atexit, and the signal handlers.
#include "platform/os.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/terminal.h"

namespace {

enum { InputUnknown, InputTerminal, InputStream };

int InputKind = InputUnknown;
struct termios SavedMode; // the terminal as it was found
struct termios KeyMode;   // ours: no echo, one key at a time
volatile sig_atomic_t KeyModeOn = 0;
volatile sig_atomic_t KeyModeSuspended = 0;
bool InputEnded = false; // the terminal gave an end or an error
int Pushback = -1;       // a byte read but not yet delivered
int PendingCode = -1;    // second code of an extended key

// Waiting time for the rest of an escape sequence: a terminal sends it in
// one burst, a person does not type that fast after Esc.
constexpr int EscapeWaitMs = 40;

// Only tcsetattr and signal masks: this runs inside signal handlers. SIGTTOU
// is blocked so a process in the background is not stopped by it.
void SetMode(const struct termios* mode)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    while (tcsetattr(STDIN_FILENO, TCSANOW, mode) != 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void StartKeyMode()
{
    SetMode(&KeyMode);
    KeyModeOn = 1;
}

void SetUpInput()
{
    if (InputKind != InputUnknown) {
        if (InputKind == InputTerminal && !KeyModeOn && !KeyModeSuspended) StartKeyMode();
        return;
    }
    InputKind = InputStream;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &SavedMode) != 0) return;
    InputKind = InputTerminal;
    KeyMode = SavedMode;
    KeyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO); // ISIG kept: Ctrl-C signals
    KeyMode.c_cc[VMIN] = 1;
    KeyMode.c_cc[VTIME] = 0;
    atexit(RestoreTerminal);
    StartKeyMode();
}

// Not 0 when a byte can be read within timeoutMs.
bool ByteReady(int timeoutMs)
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR && timeoutMs == 0);
    return rc > 0 && (pfd.revents & POLLIN);
}

// One byte of standard input, or -1 at its end or on an error.
int ReadByte()
{
    unsigned char byte;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? byte : -1;
}

int NextTerminalByte()
{
    if (Pushback >= 0) {
        int byte = Pushback;
        Pushback = -1;
        return byte;
    }
    int byte = ReadByte();
    if (byte < 0) InputEnded = true;
    return byte;
}

// The next byte of an escape sequence if it arrives in time, else -1.
int NextSequenceByte()
{
    if (Pushback < 0 && !ByteReady(EscapeWaitMs)) return -1;
    return NextTerminalByte();
}

// After ESC and the byte that followed it: consumes the rest of the
// sequence and gives the byte that names the key.
int ReadEscapeSequence(int first)
{
    if (first == 'O') {
        int key = NextSequenceByte();
        return key >= 0 ? key : first;
    }
    if (first != '[') return first; // Alt and a key
    int last = first;
    for (int length = 0; length < 32; ++length) {
        int byte = NextSequenceByte();
        if (byte < 0) break;
        if (byte < 0x20 || byte > 0x7E) {
            Pushback = byte; // not part of a sequence: a key of its own
            break;
        }
        last = byte;
        if (byte >= 0x40) break; // the final byte
    }
    return last;
}

} // namespace

int KbdKeyWaiting()
{
    SetUpInput();
    if (InputKind != InputTerminal || InputEnded) return 0;
    if (PendingCode >= 0 || Pushback >= 0) return 1;
    return ByteReady(0) ? 1 : 0;
}

int KbdReadKey()
{
    SetUpInput();
    if (InputKind != InputTerminal) {
        int byte = ReadByte();
        return byte >= 0 ? byte : KbdNoKey;
    }
    if (PendingCode >= 0) {
        int code = PendingCode;
        PendingCode = -1;
        return code;
    }
    if (InputEnded) return KbdNoKey;
    int byte = NextTerminalByte();
    if (byte < 0) return KbdNoKey;
    if (byte != 27) return byte;
    int next = NextSequenceByte();
    if (next < 0) return 27; // Esc alone
    PendingCode = 0x80 | (ReadEscapeSequence(next) & 0x7F);
    return 224;
}

void RestoreTerminal()
{
    if (!KeyModeOn) return;
    KeyModeOn = 0;
    SetMode(&SavedMode);
}

void SuspendTerminal()
{
    if (!KeyModeOn) return;
    KeyModeSuspended = 1;
    RestoreTerminal();
}

void ResumeTerminal()
{
    if (!KeyModeSuspended && !KeyModeOn) return;
    // Continued in the background: the next keyboard call sets the mode.
    KeyModeSuspended = 0;
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    StartKeyMode();
}
