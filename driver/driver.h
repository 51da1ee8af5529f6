// The program driver: the command-line phase and the exit status.
#pragma once

// The switches, as GetSwitch takes them: a colon after a letter whose switch
// takes an argument.
extern const char SwitchOptions[];

// The worker threads besides the walker, for the copy phase and the
// directory read-ahead alike: set once by ParseCommandLine from -j.
extern unsigned CopyWorkers;

// The worker threads for -j count: one fewer than count, or for 0 (no -j)
// than the processors the process may run on, up to DefaultWorkersCap; 0
// for 1.
unsigned WorkersFor(unsigned count);

// The copy phase, once the command line is read: the destination directory
// confines the file calls below it, CopyFiles runs with CopyWorkers (and
// scans the sources ReadCommandLine kept, if any, while its workers begin on
// the first files), and the summary follows under -q or -l.
void RunCopyPhase();

// Reads every switch and argument and settles DestPath, keeping the sources
// to be scanned once the whole command line is found valid; or ends the
// process through Usage.
void ReadCommandLine(int argc, char** argv);

// Scans the sources ReadCommandLine kept, in order, with the read-ahead
// helpers that CopyWorkers gives a descent; they are joined at the end.
void ScanSources();

// ReadCommandLine, then ScanSources: every switch and argument read, each
// source scanned and DestPath settled; or the process ended through Usage.
void ParseCommandLine(int argc, char** argv);

// Writes a message (a non-empty format), the usage line (an empty or null
// format) and the help text with the notice (a null format), and ends the
// process with status 255.
[[noreturn]] void Usage(const char* format, ...);

// The status a finished run ends with: ExitCode when it is set, else 1 when
// any "Can not" report was written, else 0.
int FinalStatus();
