// The README's test command in a build directory that can not run the
// tests: ctest fails, and its output says why and what to do, rather than
// passing with no test run.
#include <string>

#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace {

struct SetupCase {
    const char* setting; // the configure step's -D
    const char* test;    // the one test such a build has
    const char* says;    // part of what that test writes
};

TEST(BuildSetup, TestCommandFailsSayingWhyWhenNoTestIsBuilt)
{
    const SetupCase cases[] = {
        {"-DTRESYN_TESTS=OFF", "TestsNotBuilt", "configured with -DTRESYN_TESTS=OFF"},
        {"-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "GoogleTestMissing",
         "(on Debian: apt-get install libgtest-dev)"},
    };
    for (const SetupCase& c : cases) {
        TempDir build;
        CommandResult configure = RunCommand("cmake -S " + Quote(TRESYN_SOURCE_DIR) + " -B " +
                                             Quote(build.Path()) + " " + c.setting);
        ASSERT_EQ(configure.status, 0) << c.setting << "\n" << configure.output;
        CommandResult test =
            RunCommand("ctest --test-dir " + Quote(build.Path()) + " --output-on-failure");
        EXPECT_NE(test.status, 0) << c.setting << "\n" << test.output;
        EXPECT_NE(test.output.find(std::string(c.test) + " ...."), std::string::npos)
            << c.setting << "\n"
            << test.output;
        EXPECT_NE(test.output.find(c.says), std::string::npos) << c.setting << "\n" << test.output;
    }
}

} // namespace
