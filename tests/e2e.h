// Runs the built tresyn binary as a user would: arguments, a drive map, a
// working directory, and keys typed through a pseudo-terminal; returns the
// console text (standard error), standard output and how it ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct KeyStep {
    std::string waitFor;                      // wait until the console shows this text (after
                                              // the previous step's match); "" types at once
    std::string keys;                         // then type these
    int signal = 0;                           // or, when not 0, send this signal instead
    int delayMs = 0;                          // wait this long before typing or signalling
    std::function<void(int pid)> action = {}; // or, when set, run this instead
    bool atPause = false;                     // with RunSpec::hooked and --pause: wait
                                              // (after waitFor) until a copy stands at its
                                              // pause point; the step should end it by a
                                              // signal, SIGUSR1 to go on
};

struct RunSpec {
    std::vector<std::string> args;     // after the program name
    std::optional<std::string> drives; // TRESYN_DRIVES, unset if none
    std::string cwd;                   // "" keeps the test's own
    std::vector<KeyStep> keys;         // implies a terminal
    bool terminal = false;             // stdin a pty even without keys
    bool consoleOnTerminal = false;    // standard error the pty too (implies terminal), its output
                                       // processing off so the bytes arrive as written
    std::optional<std::string> input;  // stdin from a pipe instead
    std::vector<std::pair<std::string, std::string>> env; // more variables
    std::vector<std::string> prefix;                      // e.g. {"setpriv", "--reuid=65534", ...}
    bool hooked = false; // run tresyn_hooked (tests/hooked/main.cpp): args may
                         // begin with its --fail and --pause
    std::string binary;  // "" runs TresynBinary() (or the hooked one)
    int timeoutMs = 30000;
};

struct RunResult {
    std::string console;     // everything written to standard error
    std::string output;      // everything written to standard output
    int status = -1;         // exit status, or -1 when ended by a signal
    int signal = 0;          // the signal that ended it, or 0
    bool timedOut = false;   // killed after timeoutMs
    bool keysMatched = true; // every KeyStep's waitFor was seen
};

// Standard input is /dev/null unless keys, terminal or input say otherwise.
RunResult RunTresyn(const RunSpec& spec);

// In a child about to run a program under test: every signal the program
// handles back at its default and none blocked. A shell's background job
// inherits SIGINT ignored, and a program rightly keeps an ignored
// disposition, so a test that sends it would otherwise see nothing end.
void ResetChildSignals();

// The paths of the built binaries.
const char* TresynBinary();
const char* HookedBinary();

// The path of the test build whose every copy chunk is slowed down.
const char* SlowTresynBinary();

// What a terminal would show for console text: carriage returns and
// backspaces applied, each line without the blanks at its end.
std::string ScreenText(const std::string& console);
