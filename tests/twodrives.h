// The fixture of most end-to-end tests: drive E: holds the sources (tmp/e),
// drive D: the copy (tmp/d), both made before each test, and C: is removed.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"

class TwoDrives : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeHostDirs(E(""));
        MakeHostDirs(D(""));
    }
    std::string E(const std::string& rel) const { return tmp / ("e/" + rel); }
    std::string D(const std::string& rel) const { return tmp / ("d/" + rel); }

    // A run of args on that map, in the host directory cwd (D:\ when empty).
    RunSpec TwoDriveSpec(const std::vector<std::string>& args, const std::string& cwd = "") const
    {
        RunSpec spec;
        spec.args = args;
        spec.drives = "C=;E=" + E("") + ";D=" + D("");
        spec.cwd = cwd.empty() ? D("") : cwd;
        return spec;
    }

    TempDir tmp;
};
