// The fixture of the tests that step an engine by hand on the test thread:
// drive E: holds the sources (tmp/e), drive D: the copy (tmp/d), the copy
// list and the settings reset, a tree copied into D:\, and an engine set up
// with no threads, whose jobs the test takes and works as a worker would.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "copy/engine.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "scan/dynarray.h"
#include "scan/scansrc.h"
#include "tests/fixture.h"

class SteppedEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeHostDirs(tmp / "d");
        MakeHostDirs(tmp / "e");
        std::string map = "C=;D=" + (tmp / "d") + ";E=" + (tmp / "e");
        drives = std::make_unique<DriveMapScope>(map.c_str(), tmp / "d");
        ResetFileList();
        ResetSettings();
        ClearCallFaults();
        idCopyHow = CopyRelativeTree;
        strcpy(DestPath, "D:\\");
        SetDestinationDir(DestPath);
    }
    void TearDown() override
    {
        SetDestinationDir(nullptr);
        ResetFileList();
        ResetSettings();
        drives.reset();
    }

    // The list position of the name item name (the first one, or which).
    uint32_t At(const std::string& name, int which = 0) const
    {
        for (uint32_t i = 0; i < FileList.count; ++i) {
            const char* const* item = static_cast<const char* const*>(DynArrayGet(&FileList, i));
            if (*item && name == *item && which-- == 0) return i;
        }
        ADD_FAILURE() << name << " is not listed";
        return 0;
    }

    static EngineSetup Stepped()
    {
        EngineSetup setup;
        setup.workers = 0;
        return setup;
    }

    std::string D(const std::string& rel) const { return tmp / ("d/" + rel); }
    std::string E(const std::string& rel) const { return tmp / ("e/" + rel); }

    TempDir tmp;
    std::unique_ptr<DriveMapScope> drives;
};
