// The data of a copy: copy_file_range where the kernel offers it, else
// read/write through a large buffer; a source with holes has only its data
// regions copied, so a sparse file stays sparse where the target can keep
// holes. A short or failed write is never taken for success.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/copydata.h"
#include "platform/copyprogress.h"
#include "platform/errmap.h"
#include "platform/faults.h"
#include "platform/os.h"

namespace {

constexpr size_t CopyBufSize = 1 << 20;
constexpr size_t RangeChunk = CopyBufSize * 16;
// A watched copy reports after every chunk: 1 MiB takes a slow USB stick a
// fraction of a second.
constexpr size_t WatchedChunk = CopyBufSize;
// The read/write fallback's buffer, one for each thread that copies, freed
// when a worker ends (the engine joins its workers before the process does).
thread_local std::unique_ptr<char, decltype(&free)> CopyBufHeld{nullptr, &free};
thread_local char* CopyBuf = nullptr;

std::atomic<long long> WriteLimit{-1}; // bytes that may still be written; <0: any

// Set while copies under way are to give up: they fail with ECANCELED at
// the next chunk.
std::atomic<bool> CopiesCancelled{false};

// How many of count bytes the write limit still lets through; 0 with errno
// ENOSPC when it is used up.
size_t AllowedBytes(size_t count)
{
    if (WriteLimit < 0) return count;
    if (WriteLimit == 0) {
        errno = ENOSPC;
        return 0;
    }
    if (static_cast<unsigned long long>(WriteLimit) < count) return static_cast<size_t>(WriteLimit);
    return count;
}

void ChargeBytes(size_t count)
{
    if (WriteLimit >= 0) WriteLimit -= static_cast<long long>(count);
}

// One copy's progress: where it reports and how far it is.
struct Meter {
    CopyProgress* record;
    unsigned long long total;
    unsigned long long done = 0;
    size_t chunk; // the most one kernel copy call moves
};

Meter StartMeter(unsigned long long total)
{
    Meter meter{WatchedCopies(), total, 0, CopyProgressWanted() ? WatchedChunk : RangeChunk};
    StartCopyProgress(meter.record, total);
    return meter;
}

// The copy has reached byte at of the source.
void ReachedByte(Meter& meter, unsigned long long at)
{
    meter.done = at;
    AdvanceCopyProgress(meter.record, at, meter.total);
}

// True, with errno ECANCELED and the side set, once copies are to give up.
bool GiveUp(ErrnoSide* side)
{
    if (!CopiesCancelled.load(std::memory_order_relaxed)) return false;
    errno = ECANCELED;
    *side = ErrnoTarget;
    return true;
}

bool TakeBuffer()
{
    if (!CopyBuf) {
        CopyBufHeld.reset(static_cast<char*>(malloc(CopyBufSize)));
        CopyBuf = CopyBufHeld.get();
    }
    if (!CopyBuf) errno = ENOMEM;
    return CopyBuf != nullptr;
}

// Writes all of count bytes at offset (or at the file position when offset
// is negative), retrying the rest of a partial write; a write that moves
// nothing is a failure. 0, or -1 with errno.
int WriteAll(int fd, const char* data, size_t count, off_t offset)
{
    while (count > 0) {
        size_t allowed = AllowedBytes(count);
        if (allowed == 0) return -1;
        ssize_t n = offset < 0 ? write(fd, data, allowed) : pwrite(fd, data, allowed, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        ChargeBytes(static_cast<size_t>(n));
        data += n;
        count -= static_cast<size_t>(n);
        if (offset >= 0) offset += n;
    }
    return 0;
}

// The rest of the data through a buffer. 0, or -1 with errno and *side set.
int CopyByReadWrite(int in, int out, Meter& meter, ErrnoSide* side)
{
    if (!TakeBuffer()) {
        *side = ErrnoSource;
        return -1;
    }
    for (;;) {
        if (GiveUp(side)) return -1;
        ssize_t n = read(in, CopyBuf, CopyBufSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            *side = ErrnoSource;
            return -1;
        }
        if (n == 0) return 0;
        if (WriteAll(out, CopyBuf, static_cast<size_t>(n), -1) != 0) {
            *side = ErrnoTarget;
            return -1;
        }
        ReachedByte(meter, meter.done + static_cast<unsigned long long>(n));
    }
}

bool FallbackErrno(int err)
{
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// All data of in into out from the file positions on. 0, or -1 with errno
// and *side set.
int CopyDense(int in, int out, unsigned long long size, Meter& meter, ErrnoSide* side)
{
    unsigned long long moved = 0;
    for (;;) {
        // Done at the size the source had when opened; a source that grew
        // meanwhile is caught by the check after the copy.
        if (size > 0 && moved == size) return 0;
        if (GiveUp(side)) return -1;
        if (WriteLimit == 0) {
            // The limit is used up: fine at the end of the source, else full.
            char probe;
            ssize_t n = read(in, &probe, 1);
            if (n == 0) return 0;
            errno = n < 0 ? errno : ENOSPC;
            *side = n < 0 ? ErrnoSource : ErrnoTarget;
            return -1;
        }
        size_t allowed = AllowedBytes(meter.chunk);
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, allowed, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (moved == 0 && FallbackErrno(errno)) break;
            // copy_file_range does not tell which side failed; a full or
            // failing target is the usual cause.
            *side = errno == EIO ? ErrnoSource : ErrnoTarget;
            return -1;
        }
        if (n == 0) {
            // Some files (procfs and the like) claim to be empty to
            // copy_file_range; read/write tells for sure.
            if (moved == 0) break;
            return 0;
        }
        ChargeBytes(static_cast<size_t>(n));
        moved += static_cast<unsigned long long>(n);
        ReachedByte(meter, moved);
    }
    return CopyByReadWrite(in, out, meter, side);
}

// count bytes at offset of in to the same offset of out. A source that
// ends early stops it without a failure (the check after the copy sees
// the change). 0, or -1 with errno and *side set.
int CopyRange(int in, int out, off_t offset, off_t count, bool* kernelCopy, Meter& meter,
              ErrnoSide* side)
{
    while (count > 0) {
        if (GiveUp(side)) return -1;
        size_t want = static_cast<size_t>(std::min<off_t>(count, static_cast<off_t>(meter.chunk)));
        size_t allowed = AllowedBytes(want);
        if (allowed == 0) {
            *side = ErrnoTarget;
            return -1;
        }
        ssize_t n = -1;
        if (*kernelCopy) {
            loff_t inOffset = offset;
            loff_t outOffset = offset;
            n = copy_file_range(in, &inOffset, out, &outOffset, allowed, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && !FallbackErrno(errno)) {
                *side = errno == EIO ? ErrnoSource : ErrnoTarget;
                return -1;
            }
            if (n < 0) *kernelCopy = false;
            if (n > 0) ChargeBytes(static_cast<size_t>(n));
        }
        if (!*kernelCopy) {
            if (!TakeBuffer()) {
                *side = ErrnoSource;
                return -1;
            }
            n = pread(in, CopyBuf, std::min(allowed, CopyBufSize), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *side = ErrnoSource;
                return -1;
            }
            if (n > 0 && WriteAll(out, CopyBuf, static_cast<size_t>(n), offset) != 0) {
                *side = ErrnoTarget;
                return -1;
            }
        }
        if (n == 0) return 0;
        offset += n;
        count -= n;
        ReachedByte(meter, static_cast<unsigned long long>(offset));
    }
    return 0;
}

// Makes out size bytes long: a hole at its end where the file system keeps
// holes, written zeros where it can not extend a file by truncation.
int ExtendTo(int out, off_t size, ErrnoSide* side)
{
    struct stat st;
    if (fstat(out, &st) != 0 || st.st_size >= size) return 0;
    if (ftruncate(out, size) == 0) return 0;
    if (!TakeBuffer()) return -1;
    memset(CopyBuf, 0, CopyBufSize);
    for (off_t at = st.st_size; at < size;) {
        size_t n = static_cast<size_t>(std::min<off_t>(size - at, CopyBufSize));
        if (WriteAll(out, CopyBuf, n, at) != 0) {
            *side = ErrnoTarget;
            return -1;
        }
        at += static_cast<off_t>(n);
    }
    return 0;
}

// The data regions of in, each to the same offset of out, the holes
// between them left out. 1 when the source's file system can not tell
// its holes (nothing written then), 0, or -1 with errno and *side set.
int CopySparse(int in, int out, off_t size, Meter& meter, ErrnoSide* side)
{
    bool kernelCopy = true;
    off_t pos = 0;
    while (pos < size) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break; // only a hole is left
            if (pos == 0 && (errno == EINVAL || errno == EOPNOTSUPP)) return 1;
            *side = ErrnoSource;
            return -1;
        }
        if (data >= size) break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            *side = ErrnoSource;
            return -1;
        }
        hole = std::min(hole, size);
        if (CopyRange(in, out, data, hole - data, &kernelCopy, meter, side) != 0) return -1;
        pos = hole;
    }
    if (ExtendTo(out, size, side) != 0) return -1;
    ReachedByte(meter, static_cast<unsigned long long>(size));
    return 0;
}

} // namespace

void SetCopyWriteLimit(long long limit)
{
    WriteLimit = limit < 0 ? -1 : limit;
}

int CopyData(int in, int out, unsigned long long size, unsigned long long allocated,
             ErrnoSide* side)
{
    if (FaultFor(FaultWriteCopy)) {
        *side = ErrnoTarget;
        return -1;
    }
    // Only a file with fewer blocks than its size has holes to keep; every
    // other one takes the plain road.
    Meter meter = StartMeter(size);
    if (size > 0 && allocated < size) {
        int sparse = CopySparse(in, out, static_cast<off_t>(size), meter, side);
        if (sparse <= 0) return sparse;
    }
    return CopyDense(in, out, size, meter, side);
}

void CancelCopies(bool cancel)
{
    CopiesCancelled.store(cancel);
}
