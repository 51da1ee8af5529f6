// The copy-list walker: pairs every listed source file with its destination
// under the tree mode and runs the transfer on the pair.
#pragma once

// Walks FileList from first item to last, with workers threads besides the
// walker looking ahead of it (0: none). Sets ExitCode to 254 when the user
// confirms the Abort question that a key pressed during the walk brings up.
void CopyFiles(unsigned workers);
