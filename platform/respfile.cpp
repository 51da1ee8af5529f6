// Response files, read in text mode: no carriage return is delivered, and a
// Ctrl-Z that is the file's last byte is dropped.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/respfile.h"
#include "platform/libc.h"

namespace {

// Response files are read in text mode. Each open one keeps a buffer of its
// own, so a Ctrl-Z at the end of a chunk can be held back until it is known
// whether more bytes follow.
struct TextHandle {
    int fd = -1;
    bool eof = false;
    int32_t pos = 0;
    int32_t len = 0;
    char buf[512];
};
constexpr int TextHandleCount = 4;
TextHandle TextHandles[TextHandleCount];

TextHandle* FindTextHandle(int fd)
{
    if (fd < 0) return nullptr;
    for (TextHandle& th : TextHandles)
        if (th.fd == fd) return &th;
    return nullptr;
}

ssize_t ReadRetrying(int fd, void* buffer, size_t count)
{
    ssize_t n;
    do {
        n = read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

int32_t ReadText(TextHandle& th, char* out, int32_t count)
{
    int32_t n = 0;
    while (n < count) {
        if (th.pos == th.len) {
            if (th.eof || n > 0) break;
            ssize_t got = ReadRetrying(th.fd, th.buf, sizeof th.buf);
            if (got < 0) return -1;
            if (got == 0) {
                th.eof = true;
                break;
            }
            th.pos = 0;
            th.len = static_cast<int32_t>(got);
        }
        char ch = th.buf[th.pos++];
        if (ch == '\r') continue;
        if (ch == 0x1A && th.pos == th.len) {
            // Last byte of the chunk: keep it in front of the next chunk and
            // look whether the file goes on.
            th.buf[0] = ch;
            th.pos = 0;
            th.len = 1;
            ssize_t got = ReadRetrying(th.fd, th.buf + 1, sizeof th.buf - 1);
            if (got < 0) return n > 0 ? n : -1;
            if (got == 0) {
                th.eof = true;
                th.len = 0; // the final Ctrl-Z is dropped
                break;
            }
            th.len = 1 + static_cast<int32_t>(got);
            th.pos = 1;
        }
        out[n++] = ch;
    }
    return n;
}

} // namespace

int OpenResponseFile(const char* path)
{
    TextHandle* slot = nullptr;
    for (TextHandle& th : TextHandles)
        if (th.fd < 0) {
            slot = &th;
            break;
        }
    if (!slot) {
        errno = EMFILE;
        return -1;
    }
    int fd = OpenForRead(path);
    if (fd < 0) return -1;
    // A directory opens but can not be read: it is a file that can not be
    // opened, so the word stays an ordinary word.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        CloseFile(fd);
        errno = EISDIR;
        return -1;
    }
    slot->fd = fd;
    slot->eof = false;
    slot->pos = 0;
    slot->len = 0;
    return fd;
}

bool IsResponseHandle(int fd)
{
    return FindTextHandle(fd) != nullptr;
}

int32_t ReadResponseText(int fd, char* out, int32_t count)
{
    TextHandle* th = FindTextHandle(fd);
    return th ? ReadText(*th, out, count) : -1;
}

void ForgetResponseHandle(int fd)
{
    if (TextHandle* th = FindTextHandle(fd)) th->fd = -1;
}
