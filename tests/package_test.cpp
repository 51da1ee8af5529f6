// The Debian package, made as the README makes it from a Release build: it
// recommends bash-completion, which loads its completion, and its binary
// carries Debian's hardening and is stripped as Debian strips; a stripped
// install strips the same way.
#include <string>

#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace {

bool Have(const char* tool)
{
    return RunCommand(std::string("command -v ") + tool).status == 0;
}

// The sections of an ELF file that Debian's strip takes away and a plain
// strip leaves: .comment and .note (not the .note.* ones, which stay).
std::string UnneededSections(const std::string& binary)
{
    CommandResult sections = RunCommand("readelf -SW " + Quote(binary));
    std::string found;
    for (const char* name : {" .comment ", " .note "})
        if (sections.output.find(name) != std::string::npos) found += name;
    return found;
}

TEST(Package, RecommendsBashCompletionAndCarriesDebiansHardening)
{
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg-buildflags", "readelf"})
        if (!Have(tool))
            GTEST_SKIP() << tool << " is not installed (Debian: dpkg-dev, file, binutils)";
    TempDir build;
    std::string dir = Quote(build.Path());
    CommandResult made =
        RunCommand("cmake -S " + Quote(TRESYN_SOURCE_DIR) + " -B " + dir +
                   " -DCMAKE_BUILD_TYPE=Release -DTRESYN_TESTS=OFF >/dev/null && cmake --build " +
                   dir + " -j4 --target tresyn >/dev/null && cd " + dir + " && cpack -G DEB");
    ASSERT_EQ(made.status, 0) << made.output;
    std::string deb = build / "tresyn_" TRESYN_VERSION "_" +
                      RunCommand("dpkg --print-architecture | tr -d '\\n'").output + ".deb";
    ASSERT_TRUE(HostExists(deb)) << made.output;

    CommandResult recommends = RunCommand("dpkg-deb -f " + Quote(deb) + " Recommends");
    EXPECT_EQ(recommends.output, "bash-completion\n");

    ASSERT_EQ(RunCommand("dpkg-deb -x " + Quote(deb) + " " + Quote(build / "root")).status, 0);
    std::string binary = build / "root/usr/bin/tresyn";
    CommandResult dynamic = RunCommand("readelf -dW " + Quote(binary));
    EXPECT_NE(dynamic.output.find("BIND_NOW"), std::string::npos) << dynamic.output;
    CommandResult symbols = RunCommand("readelf --dyn-syms -W " + Quote(binary));
    EXPECT_NE(symbols.output.find("_chk@"), std::string::npos) << "no fortified call";
    EXPECT_EQ(UnneededSections(binary), "");

    // lintian says the same, where it is installed.
    if (!Have("lintian")) return;
    CommandResult told = RunCommand("lintian --info --display-info " + Quote(deb));
    for (const char* tag :
         {"hardening-no-bindnow", "hardening-no-fortify-functions", "binary-has-unneeded-section"})
        EXPECT_EQ(told.output.find(tag), std::string::npos) << told.output;
}

TEST(Package, AStrippedInstallStripsAsDebianDoes)
{
    if (!Have("readelf")) GTEST_SKIP() << "readelf is not installed (Debian: binutils)";
    TempDir prefix;
    CommandResult install = RunCommand("cmake --install " + Quote(TRESYN_BINARY_DIR) +
                                       " --strip --prefix " + Quote(prefix.Path()));
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(UnneededSections(prefix / "bin/tresyn"), "");
    // What it holds still runs.
    EXPECT_EQ(RunCommand(Quote(prefix / "bin/tresyn") + " --version").status, 0);
}

} // namespace
