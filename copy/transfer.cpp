// placeholder
#include "copy/transfer.h"
void TransferFile() {}
int MakeDestDirs(char*) { return 1; }
