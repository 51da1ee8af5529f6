// The copy-list walker: pairs every listed source file with its destination
// under the tree mode and runs the transfer on the pair.
#pragma once

// Walks FileList from first item to last. Sets ExitCode to 254 when the
// user confirms the Abort question that a key pressed during the walk
// brings up.
void CopyFiles();

// The worker threads the run uses besides the walker: one fewer than -j's
// number, or by default than the processors the process may run on up to
// DefaultWorkersCap; 0 for -j 1.
unsigned WorkersWanted();
