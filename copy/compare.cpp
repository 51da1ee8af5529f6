// Content comparison: both files read side by side in chunks that start
// small, so a difference near the start is found after one short read, and
// double up to half the buffer.
#include "copy/compare.h"

#include <cstring>

#include "console/conout.h"
#include "console/copyprogress.h"
#include "console/report.h"
#include "copy/copystate.h"
#include "platform/libc.h"

char* SrcBuf = nullptr;
char* DestBuf = nullptr;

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

    // The progress counts the bytes of one file compared so far.
    CopyProgress* progress = WatchedCopies();
    uint64_t total = 0;
    GetOpenFileSize(SrcHandle, &total);
    StartCopyProgress(progress, total);
    uint64_t compared = 0;

    XferState outcome;
    int32_t chunkSize = CompareFirstChunk;
    for (;;) {
        int32_t srcCount = ReadFile(SrcHandle, SrcBuf, chunkSize);
        if (srcCount < 0) {
            EraseCopyProgress();
            ReportError("read", source);
            outcome = XferDone;
            break;
        }
        int32_t destCount = ReadFile(DestHandle, DestBuf, chunkSize);
        if (destCount < 0) {
            EraseCopyProgress();
            ReportError("read", dest);
            outcome = XferDone;
            break;
        }
        // The sizes were equal when they were looked at: one of the files
        // changed since.
        if (srcCount != destCount) {
            outcome = XferInconsistent;
            break;
        }
        if (srcCount == 0) {
            outcome = XferSame;
            break;
        }
        if (memcmp(SrcBuf, DestBuf, static_cast<size_t>(srcCount)) != 0) {
            EraseCopyProgress();
            ConPuts(" Content does not match.");
            outcome = XferInconsistent;
            break;
        }
        compared += static_cast<uint64_t>(srcCount);
        AdvanceCopyProgress(progress, compared, total);
        if (chunkSize < CompareLastChunk) chunkSize *= 2;
    }
    EraseCopyProgress();

    if (!CloseCopyHandle(&SrcHandle, source)) outcome = XferDone;
    if (!CloseCopyHandle(&DestHandle, dest)) outcome = XferDone;
    return outcome;
}

CompareHint CompareQuietly(const char* source, const char* dest)
{
    // Each worker keeps its buffers for the run.
    thread_local char* srcBuf = nullptr;
    thread_local char* destBuf = nullptr;
    if (!srcBuf) srcBuf = static_cast<char*>(HeapAlloc(CompareBufSize));
    if (!destBuf) destBuf = static_cast<char*>(HeapAlloc(CompareBufSize));
    if (!srcBuf || !destBuf) return CompareNotDone;

    // Regular files only: a FIFO would hang the open.
    int in = OpenRegularForRead(source);
    if (in < 0) return CompareNotDone;
    int out = OpenRegularForRead(dest);
    if (out < 0) {
        CloseFile(in);
        return CompareNotDone;
    }
    CopyProgress* progress = WatchedCopies();
    uint64_t total = 0;
    GetOpenFileSize(in, &total);
    StartCopyProgress(progress, total);
    uint64_t compared = 0;
    CompareHint found = CompareNotDone;
    int32_t chunkSize = CompareFirstChunk;
    for (;;) {
        int32_t srcCount = ReadFile(in, srcBuf, chunkSize);
        int32_t destCount = srcCount < 0 ? -1 : ReadFile(out, destBuf, chunkSize);
        if (srcCount < 0 || destCount < 0) break;
        if (srcCount != destCount) {
            found = CompareSizeChanged;
            break;
        }
        if (srcCount == 0) {
            found = CompareEqual;
            break;
        }
        if (memcmp(srcBuf, destBuf, static_cast<size_t>(srcCount)) != 0) {
            found = CompareDiffer;
            break;
        }
        compared += static_cast<uint64_t>(srcCount);
        AdvanceCopyProgress(progress, compared, total);
        if (chunkSize < CompareLastChunk) chunkSize *= 2;
    }
    if (CloseFile(in) != 0) found = CompareNotDone;
    if (CloseFile(out) != 0) found = CompareNotDone;
    return found;
}
