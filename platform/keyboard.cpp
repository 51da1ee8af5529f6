// placeholder until the keyboard lands
#include "platform/os.h"
#include "platform/internal.h"
int KbdKeyWaiting() { return 0; }
int KbdReadKey() { return 'q'; }
void RestoreTerminal() {}
