// The summary line: its pieces, the tenths of a second, and the wrap that
// moves a piece whole to the next line.
#include <gtest/gtest.h>

#include <string>

#include "console/conout.h"
#include "copy/summary.h"
#include "platform/settings.h"
#include "tests/fixture.h"

namespace {

// Drops line feeds and NUL bytes alike, so a row compares only the wording and not where the
// pieces are split: "a\nb" gives "ab".
std::string Joined(std::string text)
{
    for (char& ch : text)
        if (ch == '\n') ch = '\0';
    std::string out;
    for (char ch : text)
        if (ch != '\0') out += ch;
    return out;
}

TEST(Summary, SaysWhatBecameOfTheFilesTheBytesAndTheTime)
{
    RunTally tally;
    tally.created = 3;
    tally.copied = 1;
    tally.ok = 120;
    tally.failed = 2;
    tally.answered = 4;
    tally.bytes = 5120;
    // Tenths are cut, not rounded: 99999999 ns is just under 0.1 s and shows 0.0. A negative span
    // shows 0.0 too, and a long one stays in seconds.
    const struct {
        int64_t ns;
        bool listOnly;
        std::string text;
    } rows[] = {
        {1250000000, false,
         "Summary: 3 created, 1 copied, 120 OK, 2 failed, 4 left by an answer, 7 not copied for "
         "their kind, "
         "5120 bytes written, 1.2 seconds."},
        {99999999, true,
         "List only: 3 created, 1 copied, 120 OK, 2 failed, 4 left by an answer, 7 not copied for "
         "their kind, "
         "5120 bytes to write, 0.0 seconds."},
        {-5, false,
         "Summary: 3 created, 1 copied, 120 OK, 2 failed, 4 left by an answer, 7 not copied for "
         "their kind, "
         "5120 bytes written, 0.0 seconds."},
        {3723400000000, false,
         "Summary: 3 created, 1 copied, 120 OK, 2 failed, 4 left by an answer, 7 not copied for "
         "their kind, "
         "5120 bytes written, 3723.4 seconds."},
    };
    // The 7 is passed beside the tally, which has no part in that count.
    for (const auto& row : rows)
        EXPECT_EQ(Joined(FormatSummary(tally, 7, row.ns, row.listOnly)), row.text) << row.ns;

    RunTally counted;
    Tally = counted;
    // Only created and copied files add their bytes, 10 + 5 = 15; a 99 counted by mistake would
    // show in the sum.
    CountOutcome(OutcomeCreated, 10);
    CountOutcome(OutcomeCopied, 5);
    CountOutcome(OutcomeOk, 99);
    CountOutcome(OutcomeFailed, 99);
    CountOutcome(OutcomeAnswered, 99);
    CountOutcome(OutcomeAnswered, 99);
    // This outcome moves none of the counts checked below.
    CountOutcome(OutcomeLeft, 99);
    EXPECT_EQ(Tally.created, 1u);
    EXPECT_EQ(Tally.copied, 1u);
    EXPECT_EQ(Tally.ok, 1u);
    EXPECT_EQ(Tally.failed, 1u);
    EXPECT_EQ(Tally.answered, 2u);
    EXPECT_EQ(Tally.bytes, 15u);
    ResetTally();
}

// Written on a line of its own, wrapped between pieces like any text.
TEST(Summary, IsWrappedBetweenPieces)
{
    ResetConsole();
    ResetSettings();
    ResetTally();
    ErrCapture console;
    // Leaves the column in mid-line, so the summary has to start a fresh line itself.
    ConPuts("E:\\a.txt ==> D:\\a.txt");
    StartRunClock();
    WriteSummary();
    std::string text = console.Text();
    // The first line ends at column 66; the next piece, 29 characters with its leading space,
    // would reach 95. The match stops before the tenths, which depend on the real clock.
    ASSERT_EQ(text.rfind("E:\\a.txt ==> D:\\a.txt\nSummary: 0 created, 0 copied, 0 OK, 0 failed, 0 "
                         "left by an answer,\n 0 not copied for their kind, 0 bytes written, 0.",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - 10), " seconds.\n") << text;
    EXPECT_EQ(ConColumn, 0);
}

} // namespace
