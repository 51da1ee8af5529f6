// Bounded random tests of the two parsers that take outside text: the
// response-file tokenizer and path qualification. Run under the sanitizers
// too, so a read or write past a buffer fails the suite.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "scan/qualify.h"
#include "tests/fixture.h"

namespace {

// The tokenizer's rules written the plain way, without a 128-byte buffer:
// what NextArg must deliver for a response file's (text-mode) contents.
std::vector<std::string> ModelWords(std::string text, bool escapes)
{
    std::string clean;
    for (char c : text)
        if (c != '\r') clean += c;
    // Only one end-of-file character goes, and only after the carriage returns are out: "a", 0x1a,
    // CR leaves "a".
    if (!clean.empty() && clean.back() == '\x1a') clean.pop_back();
    std::vector<std::string> words;
    size_t i = 0, n = clean.size();
    auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (i < n) {
        std::string word;
        // started, not the word's length, ends a word at a separator. Quotes alone do not set it,
        // so a lone pair of quotes yields no word at all.
        bool started = false, quoted = false;
        while (i < n) {
            char c = clean[i];
            if (isSep(c) && !quoted) {
                ++i;
                if (started) break;
                continue;
            }
            char add;
            // Tested before the quote, so an escaped quote is plain text and an escaped space
            // joins the word. Without escapes a backslash is an ordinary character.
            if (escapes && c == '\\') {
                // A backslash at the very end has nothing to escape and is dropped; the word
                // before it is still delivered.
                if (i + 1 >= n) {
                    ++i;
                    break;
                }
                add = clean[i + 1];
                i += 2;
            } else if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            } else {
                add = c;
                ++i;
            }
            // The character is already consumed when the word is cut, so 200 w's give words of 127
            // and 72. The next word starts with quoted false, even if the cut fell inside quotes.
            if (word.size() == RespWordMax) { // the 128th character is lost
                started = true;
                break;
            }
            word += add;
            started = true;
        }
        if (started) words.push_back(word);
    }
    return words;
}

std::string RandomText(std::mt19937& rng, size_t maxLen)
{
    static const char alphabet[] = "ab\\\\\"\"  \t\n\r\x1a-@x/:";
    std::uniform_int_distribution<size_t> len(0, maxLen);
    // The bound is inclusive, so 2 comes off: one for the terminating null and one for counting
    // from 0. Characters listed twice are picked twice as often.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> run(0, 9);
    std::string text;
    size_t want = len(rng);
    while (text.size() < want) {
        // One step in ten adds a run of 100 to 148 characters, on both sides of the word limit.
        // The text can therefore end up to 147 characters past want.
        if (run(rng) == 0)
            text.append(100 + pick(rng) * 3, 'w'); // words near the limit
        else
            text += alphabet[pick(rng)];
    }
    return text;
}

} // namespace

TEST(Fuzz, ResponseFilesGiveTheModelsWords)
{
    TempDir dir;
    // The fixed seed repeats the same texts in each run, so the round number in a failure message
    // is enough to find the input again.
    std::mt19937 rng(20261222);
    for (int round = 0; round < 400; ++round) {
        std::string text = RandomText(rng, 700);
        bool escapes = round % 2;
        std::string file = dir / "resp.txt";
        WriteHostFile(file, text);
        std::string element = (escapes ? "@@" : "@") + file;
        std::string last = "last";
        char* argv[] = {const_cast<char*>("tresyn"), element.data(), last.data(), nullptr};
        ResetCmdLine();
        std::vector<std::string> got;
        while (const char* word = NextArg(3, argv)) {
            ASSERT_LE(strlen(word), RespWordMax);
            got.emplace_back(word);
            // Stops a tokenizer that never ends: a text has at most 847 characters and so cannot
            // hold this many words.
            ASSERT_LT(got.size(), 10000u);
        }
        std::vector<std::string> want = ModelWords(text, escapes);
        // The argument after the response file must still arrive, which shows that reading returns
        // to argv once the file is used up.
        want.push_back("last");
        ASSERT_EQ(got, want) << "round " << round << (escapes ? " @@" : " @");
    }
}

TEST(Fuzz, QualifiedPathsAreCanonicalAndStayInTheirBuffer)
{
    TempDir dir;
    MakeHostDirs(dir / "e/WORK/SUB");
    setenv("TRESYN_DRIVES",
           ("C=;D=" + dir.Path() + ";E=" + dir.Path() + "/e;E:\\WORK\\SUB").c_str(), 1);
    ResetDriveMap();
    std::mt19937 rng(42);
    static const char alphabet[] = "aZ.\\/:*?\"<>| .\\.x";
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<size_t> len(0, 40);
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        // Each hundredth round asks for at least PathMax characters, to be cut to just under the
        // limit below; the others stay at 40 or fewer.
        size_t want = round % 100 == 0 ? PathMax + len(rng) * 50 : len(rng);
        if (round % 3 == 0) input = "E:";
        while (input.size() < want)
            input += alphabet[pick(rng)];
        // Leaves 0 to 6 bytes free beside the terminator: round 0 fills the buffer, round 100
        // keeps PathMax - 3 characters. Any text that qualification adds then soon meets the end.
        if (input.size() >= PathMax) input.resize(PathMax - 1 - (round % 7));
        // Exactly PathMax bytes, so the sanitizer sees any write past them.
        std::unique_ptr<char[]> path(new char[PathMax]);
        memcpy(path.get(), input.c_str(), input.size() + 1);
        int16_t result = QualifyPath(path.get(), 0, nullptr);
        ASSERT_GE(result, QualifyTooLong) << input;
        ASSERT_LE(result, WildInDir) << input;
        // A negative code is a refusal, so there is no qualified path to check.
        if (result < 0) continue;
        std::string out = path.get();
        ASSERT_LT(out.size(), PathMax);
        // The shortest result is a drive root such as "E:\", which is also the one form allowed to
        // end in a backslash.
        ASSERT_GE(out.size(), 3u) << input;
        ASSERT_TRUE(out[0] >= 'A' && out[0] <= 'Z' && out[1] == ':' && out[2] == '\\') << out;
        ASSERT_EQ(out.find("\\\\"), std::string::npos) << out;
        ASSERT_EQ(out.find('/'), std::string::npos) << out;
        ASSERT_TRUE(out.size() == 3 || out.back() != '\\') << out;
        // The added backslash lets one search also find a dot component at the end: "E:\a\."
        // becomes "E:\a\.\".
        ASSERT_EQ((out + "\\").find("\\.\\"), std::string::npos) << out;
        ASSERT_EQ((out + "\\").find("\\..\\"), std::string::npos) << out;
        // Qualifying a qualified path changes nothing. Its wildcard state may
        // drop: a wildcard directory that ".." took away still counted.
        std::unique_ptr<char[]> again(new char[PathMax]);
        memcpy(again.get(), out.c_str(), out.size() + 1);
        int16_t second = QualifyPath(again.get(), 0, nullptr);
        // The lower bound WildNone keeps an error code on the second pass from counting as a mere
        // drop in state.
        ASSERT_TRUE(second == result || (result == WildInDir && second >= WildNone))
            << input << " -> " << out;
        ASSERT_STREQ(again.get(), out.c_str());
    }
}
