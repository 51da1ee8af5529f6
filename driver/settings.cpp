/*
 * Holds the run's shared settings; a switch that is not given leaves its variable zero.
 */
#include "driver/settings.h"

uint8_t idCopyHow;
uint8_t CompareContents;
uint8_t DebugTrace;
uint8_t NoOverwriteInconsistent;
uint8_t AutoMkDir;
uint8_t NeverMkDir;
uint8_t PromptEach;
uint8_t Recurse;
uint8_t UpdateOnly;
uint8_t Verbosity;
uint8_t OverwriteReadOnly;
uint8_t OverwriteInconsistent;

// Empty means no destination is settled yet.
char DestPath[DestPathSize];
uint16_t ExitCode;
DynArray FileList;
