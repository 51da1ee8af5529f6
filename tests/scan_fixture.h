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
    ScanDrives(const TempDir& root, const std::string& workDir,
               const std::string& extra = "")
    {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) savedCwd_ = cwd;
        if (const char* old = getenv("TRESYN_DRIVES")) {
            hadOld_ = true;
            old_ = old;
        }
        MakeHostDirs(root / "d");
        MakeHostDirs(root / "e/" + workDir);
        std::string setting = "C=;D=" + (root / "d") + ";E=" + (root / "e") + extra;
        setenv("TRESYN_DRIVES", setting.c_str(), 1);
        EXPECT_EQ(chdir((root / "e/" + workDir).c_str()), 0);
        ResetDriveMap();
    }
    ~ScanDrives()
    {
        if (hadOld_)
            setenv("TRESYN_DRIVES", old_.c_str(), 1);
        else
            unsetenv("TRESYN_DRIVES");
        if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0) ADD_FAILURE();
        ResetDriveMap();
    }
    ScanDrives(const ScanDrives&) = delete;
    ScanDrives& operator=(const ScanDrives&) = delete;

private:
    std::string savedCwd_;
    bool hadOld_ = false;
    std::string old_;
};
