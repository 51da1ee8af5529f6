// placeholder
#include "scan/findfile.h"
SearchLevelState SearchLevels;
int FindFirst(const char*, uint16_t, FindRec*) { return FindEnd; }
int FindNext(FindRec*) { return FindNoSearch; }
int FindFirstOrRoot(const char*, uint16_t, FindRec*) { return FindEnd; }
void FindLevelPush() {}
void FindLevelPop() {}
