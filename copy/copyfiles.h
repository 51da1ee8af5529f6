// The copy-list walker: pairs every listed source file with its destination
// under the tree mode and runs the transfer on the pair.
#pragma once

// Walks FileList from first item to last, with workers threads besides the
// walker doing files ahead of it (0: none). scanSources, when not null,
// appends the sources' items to FileList first: the workers begin on them
// as they come, with read-ahead helpers of the engine's for a descent, and
// the walk begins once it returns. Sets ExitCode to 254 when the user
// confirms the Abort question that a key pressed during the walk brings up.
// At its end (after a q or an Abort too) what the run wrote is flushed to
// the devices; a flush that failed is reported ("Can not flush ...").
void CopyFiles(unsigned workers, void (*scanSources)() = nullptr);
