// A drive map for the scanning tests: D: and E: over directories of a
// temporary tree (C: unmapped), E: current with the working directory at a
// chosen place below it. The process is put back as it was afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/os.h"
#include "tests/fixture.h"

class ScanDrives {
public:
    // workDir is below <root>/e, such as "WORK/SUB"; "" is E:'s root.
    // extra is appended to the setting (for example ";F:\\DATA").
    ScanDrives(const TempDir& root, const std::string& workDir, const std::string& extra = "")
        : scope_(Prepare(root, workDir, extra).c_str(), root / ("e/" + workDir))
    {
    }

private:
    static std::string Prepare(const TempDir& root, const std::string& workDir,
                               const std::string& extra)
    {
        MakeHostDirs(root / "d");
        MakeHostDirs(root / ("e/" + workDir));
        return "C=;D=" + (root / "d") + ";E=" + (root / "e") + extra;
    }

    DriveMapScope scope_;
};
