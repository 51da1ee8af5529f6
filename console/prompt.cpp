// The y/n/q question.
#include "console/prompt.h"

#include <cstring>

#include "console/conout.h"
#include "console/report.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

const char NoAnswerReason[] = "The input has ended; the question is taken as answered n";

// The blank, " (y/n/q) ? " and the echoed answer.
constexpr uint16_t QuestionExtra = 13;

// Folds a key code to an answer letter, or 0 when the key is no answer.
static uint8_t AnswerOf(int code)
{
    if (code == 27) return 'q'; // Esc
    uint8_t ch = static_cast<uint8_t>(code);
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<uint8_t>(ch - 'A' + 'a');
    if (ch == 'y' || ch == 'n' || ch == 'q') return ch;
    return 0;
}

// The question's text as it is asked; choices ends it.
static void PutQuestion(const char* text, const char* choices)
{
    ConReleaseLine();
    uint16_t end = static_cast<uint16_t>(strlen(text) + ConColumn + QuestionExtra);
    if (end >= ConWidth) ConBreak();
    ConPutc(' ');
    ConPuts(text);
    ConPuts(choices);
}

void ShowQuestion(const char* text)
{
    PutQuestion(text, " (y/n/q) ?");
}

uint8_t AskYNQ(const char* text)
{
    // A key pressed before the question was seen must not answer it.
    while (KbdKeyWaiting())
        KbdReadKey();

    PutQuestion(text, " (y/n/q) ? ");
    ErrFlush();

    uint8_t answer = 0;
    while (answer == 0) {
        int code = KbdReadKey();
        if (code == KbdNoKey) {
            // An unattended run (cron, </dev/null) must neither stop early
            // nor pass for whole: the item stays as a n leaves it, and the
            // report gives the run its status.
            ReportReason("read an answer", nullptr, NoAnswerReason);
            return 'n';
        }
        answer = AnswerOf(code);
    }

    // Echoed straight to the stream: ConPuts could wrap the lone letter.
    ErrPutc(answer);
    ErrFlush();
    ++ConColumn;
    return answer;
}

uint8_t AskOrShowYNQ(const char* text)
{
    if (!ListOnly) return AskYNQ(text);
    ShowQuestion(text);
    return 'y';
}
