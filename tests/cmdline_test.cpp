// The command-line reader against command lines and response files: the
// switches GetSwitch delivers, the words NextArg delivers after them, and
// the messages written on the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "driver/cmdline.h"
#include "driver/driver.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "tests/fixture.h"

namespace {

// A case is one command line, the files it names and what the reader must make of them. {D} is
// replaced in args, in file contents and in words, but not in switches or messages, so an expected
// switch argument can not contain the fixture's path.
struct ReaderCase {
    const char* name;
    std::vector<std::string> args; // after the program name; {D} is the fixture
    // The files are written into one directory that the cases share and that is not emptied
    // between them. A case that needs a file to be absent must therefore use a name that no
    // earlier case writes, as "missing" does.
    std::vector<std::pair<std::string, std::string>> files; // name, content
    // A rejected switch stands here as "-2" and a long name with its two dashes, as "--help". A
    // switch with an argument is joined to it by "=", so "-rdX:\out" is expected as "r" and
    // "d=X:\out".
    std::vector<std::string> switches;                      // "r", "d=arg", "-2"
    std::vector<std::string> words;                         // what NextArg delivers afterwards
    // Compared in full, so a case that leaves it empty also checks that the reader wrote nothing.
    std::string messages = "";                              // the error stream
};

// Takes text by value and edits the copy.
std::string Expand(std::string text, const std::string& dir)
{
    // The search starts again at the front after a replacement, so dir must not contain "{D}"
    // itself or the loop would not end.
    for (size_t at; (at = text.find("{D}")) != std::string::npos;)
        text.replace(at, 3, dir);
    return text;
}

// A count of zero gives the empty string.
std::string Repeat(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// A file of 9-letter words: every refill boundary falls inside one.
std::string NineLetterWords(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char word[16];
        // The number is padded to eight digits, so i = 7 gives "w00000007". With its separator a
        // word takes 10 bytes, and 40 words make 400.
        snprintf(word, sizeof word, "w%08d", i);
        text += word;
        // The seventh word of a line is followed by a line feed (i = 6, 13, 20), the others by a
        // blank, so both separators occur between words.
        text += i % 7 == 6 ? "\n" : " ";
    }
    return text;
}

// The words that NineLetterWords(count) writes, as the list a reader should deliver. The two
// formats must stay the same.
std::vector<std::string> NineLetterWordList(int count)
{
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) {
        char word[16];
        snprintf(word, sizeof word, "w%08d", i);
        words.push_back(word);
    }
    return words;
}

// A long switch cluster, then a switch whose argument is the next word
// after a run of separators long enough that reading it refills the buffer
// over the place where the switch word stood.
const std::string ClusterAcrossRefill = "-" + Repeat("v", 122) + " -rd" + Repeat(" ", 60) +
                                        Repeat("\n", 70) + "dest " + NineLetterWords(30);

// What ClusterAcrossRefill must deliver: its 122 v's, then r, then d with "dest". The dash, the
// v's and " -rd" take 127 bytes and the separators 130, so "dest" starts at offset 257, far behind
// its switch.
std::vector<std::string> ClusterAcrossRefillSwitches()
{
    std::vector<std::string> result(122, "v");
    result.push_back("r");
    result.push_back("d=dest");
    return result;
}

// 12 times 10 digits and 10 letters make 130 characters. The different ending shows at once if the
// tail of the word is lost or repeated.
const std::string Word130 = Repeat("0123456789", 12) + "abcdefghij";

// The rejected letter does not end its cluster: "-rsv" gives r, then -2 with this message, then v.
const char UnknownS[] = "\nUnknown switch: s\n";
// Expected when nothing follows -d and also when "--" does. In the second case "--" still ends the
// switches, so the words start behind it, while "-d -r" takes "-r" as the argument.
const char NeedsD[] = "\nSwitch requires argument: d\n";

// Built at program start from the strings above. Objects in one source file are initialized in the
// order they are written, so ClusterAcrossRefill and Word130 must stay ahead of this table.
const std::vector<ReaderCase> ReaderCases = {
    // Switches from the argument vector.
    {"no arguments", {}, {}, {}, {}},
    {"joined switches", {"-rv", "a", "b"}, {}, {"r", "v"}, {"a", "b"}},
    {"separate switches", {"-r", "-v", "-C", "a"}, {}, {"r", "v", "C"}, {"a"}},
    {"d joined", {"-dX:\\out", "a"}, {}, {"d=X:\\out"}, {"a"}},
    {"d joined after r", {"-rdX:\\out", "a"}, {}, {"r", "d=X:\\out"}, {"a"}},
    {"d joined takes --", {"-d--", "a"}, {}, {"d=--"}, {"a"}},
    {"d separate", {"-d", "out", "a"}, {}, {"d=out"}, {"a"}},
    {"d at the end", {"-r", "-d"}, {}, {"r", "-2"}, {}, NeedsD},
    {"d then --", {"-d", "--", "a"}, {}, {"-2"}, {"a"}, NeedsD},
    {"d then -r", {"-d", "-r", "a"}, {}, {"d=-r"}, {"a"}},
    {"lone dash", {"-r", "-", "a"}, {}, {"r"}, {"-", "a"}},
    {"double dash", {"-r", "--", "-v", "a"}, {}, {"r"}, {"-v", "a"}},
    {"double dash last", {"--"}, {}, {}, {}},
    // long names the caller knows; every other "--x" word is named whole
    {"long names", {"-r", "--help", "--version", "a"}, {}, {"r", "--help", "--version"}, {"a"}},
    {"long name after the end", {"--", "--help"}, {}, {}, {"--help"}},
    {"long name from a response file",
     {"@{D}/long", "a"},
     {{"long", "--version -r"}},
     {"--version", "r"},
     {"a"}},
    {"unknown long name", {"--verbose", "a"}, {}, {"-2"}, {"a"}, "\nUnknown switch: --verbose\n"},
    {"unknown long name with a value",
     {"--exclude=*.gz", "a"},
     {},
     {"-2"},
     {"a"},
     "\nUnknown switch: --exclude=*.gz\n"},
    {"unknown long name escaped", {"--\x1b[2J"}, {}, {"-2"}, {}, "\nUnknown switch: --?x1b[2J\n"},
    {"unknown switch", {"-rsv", "a"}, {}, {"r", "-2", "v"}, {"a"}, UnknownS},
    {"dash colon", {"-:"}, {}, {"-2"}, {}, "\nUnknown switch: :\n"},
    {"question mark", {"-?"}, {}, {"?"}, {}},
    {"switch byte above 127", {"-\xe9"}, {}, {"-2"}, {}, "\nUnknown switch: \xe9\n"},
    {"first word no switch", {"a", "-r", "b"}, {}, {}, {"a", "-r", "b"}},
    {"empty word ends switches", {"-r", "", "-v"}, {}, {"r"}, {"", "-v"}},

    // Response files: words, quotes and escapes.
    {"switch quoted name", {"@{D}/r", "x"}, {{"r", "-r \"a b\" c\n"}}, {"r"}, {"a b", "c", "x"}},
    {"quotes anywhere",
     {"@{D}/q"},
     {{"q", "pre\"mid dle\"post \"\"x\"\"y\"\" \"\"\t\"\" \"\"\n\"\tq\"\n\"\""}},
     {},
     {"premid dlepost", "xy", "\tq"}},
    {"quotes alone then words", {"@{D}/q", "z"}, {{"q", "\"\" a \"\"\n\"\""}}, {}, {"a", "z"}},
    {"escapes",
     {"@@{D}/e"},
     {{"e", "a\\ b c\\\\d e\\\"f \\\"g h\\\ni\\"}},
     {},
     {"a b", "c\\d", "e\"f", "\"g", "h\ni"}},
    {"backslash alone at the end", {"@@{D}/e", "z"}, {{"e", "x \\"}}, {}, {"x", "z"}},
    {"single at keeps backslashes",
     {"@{D}/p"},
     {{"p", "C:\\a\\b\\*.txt \"D:\\x y\\\" \\\\srv\\\n"}},
     {},
     {"C:\\a\\b\\*.txt", "D:\\x y\\", "\\\\srv\\"}},
    {"crlf like lf",
     {"@{D}/crlf", "@{D}/lf"},
     {{"crlf", "-r a\r\n\"b c\"\r\nd\r\n"}, {"lf", "-r a\n\"b c\"\nd\n"}},
     {"r"},
     {"a", "b c", "d", "-r", "a", "b c", "d"}},
    {"final ctrl-z", {"@{D}/z"}, {{"z", "a b\x1a"}}, {}, {"a", "b"}},
    {"inner ctrl-z kept",
     {"@{D}/z"},
     {{"z",
       "a\x1a"
       "b c\x1a"}},
     {},
     {"a\x1a"
      "b",
      "c"}},
    {"130 characters, whole", {"@{D}/long"}, {{"long", Word130 + "\nnext"}}, {}, {Word130, "next"}},
    {"the longest word fits",
     {"@{D}/long"},
     {{"long", Repeat("w", RespWordMax) + " next"}},
     {},
     {Repeat("w", RespWordMax), "next"}},
    {"words across refills",
     {"@{D}/many", "tail"},
     {{"many", NineLetterWords(40)}},
     {},
     [] {
         // The 40 words of the file, then the argument after it: the reader must go back to the
         // argument vector when the file ends.
         auto w = NineLetterWordList(40);
         w.push_back("tail");
         return w;
     }()},
    {"long word across a refill",
     {"@{D}/span"},
     {{"span", Repeat("x", 4000) + " " + Repeat("y", 4095) + " z"}},
     {},
     {Repeat("x", 4000), Repeat("y", 4095), "z"}},
    {"escape at the last buffered byte",
     {"@@{D}/edge"},
     {{"edge", Repeat("p", 4094) + " \\ q"}},
     {},
     {Repeat("p", 4094), " q"}},
    {"escape as the last character of the longest word",
     {"@@{D}/edge"},
     {{"edge", Repeat("a", 4094) + "\\b c"}},
     {},
     {Repeat("a", 4094) + "b", "c"}},
    {"quoted word across a refill",
     {"@@{D}/qs"},
     {{"qs", Repeat("k", 4085) + " \"one two\\\" three\" four"}},
     {},
     {Repeat("k", 4085), "one two\" three", "four"}},
    {"unclosed quote",
     {"@{D}/u", "@{D}/v"},
     {{"u", "a \"b c\n d"}, {"v", "e f"}},
     {},
     {"a", "b c\n d", "e", "f"}},
    {"open escape then next file",
     {"@@{D}/u", "@@{D}/v"},
     {{"u", "a\\"}, {"v", "\\ b"}},
     {},
     {"a", " b"}},
    {"empty and blank files",
     {"@{D}/empty", "@{D}/blank", "x"},
     {{"empty", ""}, {"blank", " \t\n\r\n  \n"}},
     {},
     {"x"}},
    {"missing file", {"@{D}/missing", "@@{D}/missing"}, {}, {}, {"@{D}/missing", "@@{D}/missing"}},
    {"at signs alone", {"@", "@@"}, {}, {}, {"@", "@@"}},
    {"at sign inside a file",
     {"@{D}/outer"},
     {{"outer", "@{D}/inner"}, {"inner", "no"}},
     {},
     {"@{D}/inner"}},

    // Response files: switches.
    {"file last: one switch word", {"@{D}/rv"}, {{"rv", "-r -v a"}}, {"r"}, {"-v", "a"}},
    {"file not last: all switches", {"@{D}/rv", "b"}, {{"rv", "-r -v a"}}, {"r", "v"}, {"a", "b"}},
    {"file last: argument word", {"@{D}/d"}, {{"d", "-d out -v"}}, {"d=out"}, {"-v"}},
    {"d argument from a file",
     {"-d", "@{D}/l", "x"},
     {{"l", "out\\ src"}},
     {"d=out\\"},
     {"src", "x"}},
    {"cluster across a refill",
     {"@{D}/c", "z"},
     {{"c", ClusterAcrossRefill}},
     ClusterAcrossRefillSwitches(),
     [] {
         auto w = NineLetterWordList(30);
         w.push_back("z");
         return w;
     }()},
};

// The reader keeps its state outside the test object, so it is reset before and after a test.
// TearDown runs before dir is destroyed, which closes a response file still being read while its
// directory exists.
class CmdLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the map is reset, so that a setting from the caller's environment does
        // not carry into the test.
        unsetenv("TRESYN_DRIVES"); // C: is the host root
        ResetDriveMap();
        ResetCmdLine();
    }
    void TearDown() override { ResetCmdLine(); }
    TempDir dir;
};

TEST_F(CmdLineTest, DeliversSwitchesThenWords)
{
    // The cases share one test body, and a failed ASSERT leaves it, so the cases after that one do
    // not run. An EXPECT lets them go on.
    for (const ReaderCase& c : ReaderCases) {
        SCOPED_TRACE(c.name);
        // Contents are expanded too, because a file may name another one: "outer" holds
        // "@{D}/inner", which must come back as a plain word.
        for (const auto& [name, content] : c.files)
            WriteHostFile(dir / name, Expand(content, dir.Path()));
        std::vector<std::string> args = {"tresyn"};
        for (const std::string& a : c.args)
            args.push_back(Expand(a, dir.Path()));
        // The pointers lead into the strings of args, so args must not grow or change from here
        // on. The closing null is not counted in argc, as with the vector main receives.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());

        ErrCapture err;
        // SetUp runs once for the whole table, so the reader has to be reset here for the next
        // case.
        ResetCmdLine();

        const char* const longNames[] = {"help", "version", nullptr};
        std::vector<std::string> switches;
        int ch = 0;
        // The bound turns a reader that never reports the end into a failure of the ASSERT below
        // instead of a hang. The longest case delivers 124 switches, well under it.
        for (int guard = 0; guard < 1000; ++guard) {
            ch = GetSwitch(argc, argv.data(), SwitchOptions, longNames);
            if (ch == -1) break;
            // Tested ahead of the range check below, since SwitchLong is a code of its own and not
            // a letter. SwitchArg then holds the name without its dashes.
            if (ch == SwitchLong) {
                switches.push_back("--" + std::string(SwitchArg));
            } else if (ch == -2) {
                EXPECT_EQ(SwitchArg, nullptr);
                switches.push_back("-2");
            } else {
                // A letter comes back as a byte value from 1 to 255, so it can not be confused
                // with -1 for the end or -2 for a rejected switch.
                ASSERT_GE(ch, 1);
                ASSERT_LE(ch, 255);
                std::string s(1, static_cast<char>(ch));
                if (SwitchArg) s += "=" + std::string(SwitchArg);
                switches.push_back(s);
            }
        }
        ASSERT_EQ(ch, -1);
        // The end is sticky and reads nothing more.
        EXPECT_EQ(GetSwitch(argc, argv.data(), SwitchOptions), -1);
        EXPECT_EQ(SwitchArg, nullptr);

        std::vector<std::string> words;
        for (int guard = 0; guard < 1000; ++guard) {
            const char* word = NextArg(argc, argv.data());
            if (!word) break;
            words.emplace_back(word); // valid only until the next call
        }
        EXPECT_EQ(NextArg(argc, argv.data()), nullptr);

        // Taken after both loops, so a message written while the words are read counts as well.
        std::string messages = err.Text();

        std::vector<std::string> expectedWords;
        for (const std::string& w : c.words)
            expectedWords.push_back(Expand(w, dir.Path()));
        EXPECT_EQ(switches, c.switches);
        EXPECT_EQ(words, expectedWords);
        EXPECT_EQ(messages, c.messages);
    }
}

// A reset reader closes the response file it was reading and starts over at
// the first argument, so the file is read again from its first word.
TEST_F(CmdLineTest, ResetClosesTheOpenFile)
{
    WriteHostFile(dir / "list", "one two three");
    std::string element = "@" + dir.Path() + "/list";
    char* argv[] = {const_cast<char*>("tresyn"), element.data(), nullptr};
    ASSERT_STREQ(NextArg(2, argv), "one");
    // If the reset kept the place in the file, the next word would be "two".
    ResetCmdLine();
    ASSERT_STREQ(NextArg(2, argv), "one");
    ASSERT_STREQ(NextArg(2, argv), "two");
    ASSERT_STREQ(NextArg(2, argv), "three");
    EXPECT_EQ(NextArg(2, argv), nullptr);
}

// A word longer than the longest path is never cut in two: the reader stops
// there and names the file, for a word or a switch's argument alike.
TEST_F(CmdLineTest, AWordTooLongStopsTheReader)
{
    // One character more than "the longest word fits" uses. Neither "after" in the file nor "more"
    // behind it on the command line may be delivered.
    WriteHostFile(dir / "list", "first " + Repeat("w", RespWordMax + 1) + " after");
    WriteHostFile(dir / "darg", "-d " + Repeat("d", RespWordMax + 2));
    std::string list = "@" + dir.Path() + "/list";
    std::string darg = "@" + dir.Path() + "/darg";
    char* argv[] = {const_cast<char*>("tresyn"), list.data(), const_cast<char*>("more"), nullptr};
    EXPECT_EQ(OverlongResponseFile(), nullptr);
    ASSERT_STREQ(NextArg(3, argv), "first");
    EXPECT_EQ(NextArg(3, argv), nullptr);
    // The stop lasts: a further call does not skip the long word and go on.
    EXPECT_EQ(NextArg(3, argv), nullptr);
    // Must hold before the next line, which compares the result with a string and needs a real
    // pointer for that.
    ASSERT_NE(OverlongResponseFile(), nullptr);
    EXPECT_EQ(OverlongResponseFile(), dir.Path() + "/list");

    ResetCmdLine();
    EXPECT_EQ(OverlongResponseFile(), nullptr);
    char* dargv[] = {const_cast<char*>("tresyn"), darg.data(), const_cast<char*>("x"), nullptr};
    ErrCapture err;
    // The same value as for an unknown switch, but with no message. A caller tells the two apart
    // by asking OverlongResponseFile, which names the file without its "@".
    EXPECT_EQ(GetSwitch(3, dargv, SwitchOptions), -2);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(OverlongResponseFile(), dir.Path() + "/darg");
}

} // namespace
