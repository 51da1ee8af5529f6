// Content comparison: both files read side by side in chunks that start
// small, so a difference near the start is found after one short read, and
// double up to half the buffer.
#include "copy/compare.h"

#include <cstring>
#include <memory>

#include "console/conout.h"
#include "console/copyprogress.h"
#include "console/report.h"
#include "copy/copystate.h"
#include "platform/libc.h"
#include "platform/os.h"

char* SrcBuf = nullptr;
char* DestBuf = nullptr;

namespace {

// How the loop over two open files ended.
enum LoopEnd : uint8_t { LoopEqual, LoopSizes, LoopDiffer, LoopSrcFailed, LoopDestFailed };

// Reads up to count bytes, as many as the file holds: a read may return
// fewer than asked before the end (a device that fails part of the way
// reads up to the failed block first), so it is asked again until the
// chunk is full, the file ends, or it reaches left, what its size when
// opened leaves (no read more than before is spent at the end; the next
// pass finds whether it grew). The bytes read, or -1 (errno) when any read
// failed.
int32_t ReadChunk(int handle, char* buffer, int32_t count, uint64_t left)
{
    int32_t got = 0;
    while (got < count) {
        int32_t n = ReadFile(handle, buffer + got, count - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
        if (static_cast<uint64_t>(got) >= left) break;
    }
    return got;
}

// What a file of total bytes leaves after done of them were read.
uint64_t LeftOf(uint64_t total, uint64_t done)
{
    return total > done ? total - done : 0;
}

// The one comparison loop, over the open files in and out, reporting into
// the calling thread's progress record. *err is the error number of a
// failed read.
LoopEnd CompareOpenFiles(int in, int out, char* srcBuf, char* destBuf, int* err)
{
    CopyProgress* progress = WatchedCopies();
    uint64_t total = 0;
    GetOpenFileSize(in, &total);
    uint64_t destTotal = total;
    GetOpenFileSize(out, &destTotal);
    StartCopyProgress(progress, total);
    uint64_t compared = 0;
    int32_t chunkSize = CompareFirstChunk;
    for (;;) {
        int32_t srcCount = ReadChunk(in, srcBuf, chunkSize, LeftOf(total, compared));
        if (srcCount < 0) {
            *err = GetErrorNumber();
            return LoopSrcFailed;
        }
        int32_t destCount = ReadChunk(out, destBuf, chunkSize, LeftOf(destTotal, compared));
        if (destCount < 0) {
            *err = GetErrorNumber();
            return LoopDestFailed;
        }
        // The sizes were equal when they were looked at, and each chunk is
        // read whole: one of the files changed since.
        if (srcCount != destCount) return LoopSizes;
        if (srcCount == 0) return LoopEqual;
        if (memcmp(srcBuf, destBuf, static_cast<size_t>(srcCount)) != 0) return LoopDiffer;
        compared += static_cast<uint64_t>(srcCount);
        AdvanceCopyProgress(progress, compared, total);
        if (chunkSize < CompareLastChunk) chunkSize *= 2;
    }
}

// A failed read of path told as a copy's failed read is: the reason in the
// system's words for its code.
void ReportFailedRead(const char* path, int err, bool source)
{
    ReportOsError("read", path, CodeForFailedRead(err, source));
}

} // namespace

XferState CompareFiles(const char* source, const char* dest)
{
    // Made once, at the first comparison, and kept for the run.
    if (!SrcBuf) {
        SrcBuf = static_cast<char*>(HeapAlloc(CompareBufSize));
        if (!SrcBuf) Fatal("Can not malloc SrcBuf");
    }
    if (!DestBuf) {
        DestBuf = static_cast<char*>(HeapAlloc(CompareBufSize));
        if (!DestBuf) Fatal("Can not malloc DestBuf");
    }

    // Only regular files are opened: a FIFO or a device in their place is
    // reported, never waited on.
    SrcHandle = OpenRegularForRead(source);
    if (SrcHandle < 0) {
        SrcHandle = -1;
        ReportError("open", source);
        return XferDone;
    }
    DestHandle = OpenRegularForRead(dest);
    if (DestHandle < 0) {
        // The walker closes the source handle at the end of the item.
        DestHandle = -1;
        ReportError("open", dest);
        return XferDone;
    }

    int err = 0;
    LoopEnd end = CompareOpenFiles(SrcHandle, DestHandle, SrcBuf, DestBuf, &err);
    EraseCopyProgress();
    XferState outcome = XferInconsistent;
    switch (end) {
    case LoopEqual: outcome = XferSame; break;
    case LoopSizes: break;
    case LoopDiffer: ConPuts(" Content does not match."); break;
    case LoopSrcFailed:
        ReportFailedRead(source, err, true);
        outcome = XferDone;
        break;
    case LoopDestFailed:
        ReportFailedRead(dest, err, false);
        outcome = XferDone;
        break;
    }
    if (!CloseCopyHandle(&SrcHandle, source)) outcome = XferDone;
    if (!CloseCopyHandle(&DestHandle, dest)) outcome = XferDone;
    return outcome;
}

CompareHint CompareQuietly(const char* source, const char* dest)
{
    // Each worker keeps its buffers for the run; they go when it ends.
    using Buffer = std::unique_ptr<char, decltype(&HeapFree)>;
    thread_local Buffer srcHeld{nullptr, &HeapFree};
    thread_local Buffer destHeld{nullptr, &HeapFree};
    if (!srcHeld) srcHeld.reset(static_cast<char*>(HeapAlloc(CompareBufSize)));
    if (!destHeld) destHeld.reset(static_cast<char*>(HeapAlloc(CompareBufSize)));
    char* srcBuf = srcHeld.get();
    char* destBuf = destHeld.get();
    if (!srcBuf || !destBuf) return CompareFailed;

    // Regular files only: a FIFO would hang the open.
    int in = OpenRegularForRead(source);
    if (in < 0) return CompareFailed;
    int out = OpenRegularForRead(dest);
    if (out < 0) {
        CloseFile(in);
        return CompareFailed;
    }
    int err = 0;
    CompareHint found = CompareFailed;
    switch (CompareOpenFiles(in, out, srcBuf, destBuf, &err)) {
    case LoopEqual: found = CompareEqual; break;
    case LoopSizes: found = CompareSizeChanged; break;
    case LoopDiffer: found = CompareDiffer; break;
    case LoopSrcFailed:
    case LoopDestFailed: break;
    }
    if (CloseFile(in) != 0) found = CompareFailed;
    if (CloseFile(out) != 0) found = CompareFailed;
    return found;
}
