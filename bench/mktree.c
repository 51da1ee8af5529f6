/* Makes a deterministic source tree for the benchmark.
 *
 *   mktree ROOT L1 L2 L3 NSMALL NBIG BIGMIB
 *
 * ROOT gets L1 directories, each with L2 sub-directories, each with L3
 * sub-directories (three levels, L1 + L1*L2 + L1*L2*L3 directories). NSMALL
 * files of 1 to 8 KiB are dealt round-robin over those directories; NBIG
 * files of BIGMIB MiB go into ROOT/big. Contents, sizes, permission bits and
 * last-write times (with a sub-second part, as real files have) come from a
 * fixed-seed generator, so every run makes the same tree byte for byte.
 * ROOT must not exist yet. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define PATH_LEN 4096

static uint64_t Mix(uint64_t x)
{
    /* splitmix64: one state word per file, so files do not depend on order */
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

static void Die(const char* what, const char* path)
{
    fprintf(stderr, "mktree: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

static void FillRandom(unsigned char* buf, size_t len, uint64_t* state)
{
    size_t i = 0;
    while (i < len) {
        uint64_t v = Mix((*state)++);
        size_t n = len - i < 8 ? len - i : 8;
        memcpy(buf + i, &v, n);
        i += n;
    }
}

static void SetTime(int fd, const char* path, time_t sec, long nsec)
{
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    int rc = fd >= 0 ? futimens(fd, ts) : utimensat(AT_FDCWD, path, ts, 0);
    if (rc != 0) Die("set time of", path);
}

/* Writes one file of len bytes from the generator, then its mode and time. */
static void WriteFile(const char* path, uint64_t seed, uint64_t len, mode_t mode, time_t sec,
                      long nsec)
{
    static unsigned char buf[1 << 20];
    uint64_t state = seed * 0x100000001b3ULL;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) Die("create", path);
    while (len > 0) {
        size_t n = len < sizeof buf ? (size_t)len : sizeof buf;
        FillRandom(buf, n, &state);
        if (write(fd, buf, n) != (ssize_t)n) Die("write", path);
        len -= n;
    }
    if (fchmod(fd, mode) != 0) Die("chmod", path);
    SetTime(fd, path, sec, nsec);
    if (close(fd) != 0) Die("close", path);
}

static void MakeDir(const char* path)
{
    if (mkdir(path, 0755) != 0 || chmod(path, 0755) != 0) Die("make directory", path);
}

int main(int argc, char** argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: mktree ROOT L1 L2 L3 NSMALL NBIG BIGMIB\n");
        return 2;
    }
    const char* root = argv[1];
    long l1 = atol(argv[2]), l2 = atol(argv[3]), l3 = atol(argv[4]);
    long nsmall = atol(argv[5]), nbig = atol(argv[6]), bigmib = atol(argv[7]);
    long ndirs = l1 + l1 * l2 + l1 * l2 * l3;
    if (l1 < 0 || l2 < 0 || l3 < 0 || nsmall < 0 || nbig < 0 || bigmib < 0 ||
        (nsmall > 0 && ndirs == 0)) {
        fprintf(stderr, "mktree: bad counts\n");
        return 2;
    }

    char(*dirs)[PATH_LEN] = calloc((size_t)ndirs + 1, PATH_LEN);
    if (!dirs) return 1;
    MakeDir(root);
    long nd = 0;
    for (long a = 0; a < l1; a++) {
        snprintf(dirs[nd], PATH_LEN, "%s/d%02ld", root, a);
        MakeDir(dirs[nd++]);
        for (long b = 0; b < l2; b++) {
            snprintf(dirs[nd], PATH_LEN, "%s/d%02ld/e%02ld", root, a, b);
            MakeDir(dirs[nd++]);
            for (long c = 0; c < l3; c++) {
                snprintf(dirs[nd], PATH_LEN, "%s/d%02ld/e%02ld/f%02ld", root, a, b, c);
                MakeDir(dirs[nd++]);
            }
        }
    }

    static const char* const exts[] = {"txt", "c", "h", "dat", "md"};
    char path[PATH_LEN];
    for (long i = 0; i < nsmall; i++) {
        uint64_t r = Mix(1000003ULL + (uint64_t)i);
        uint64_t len = 1024 + r % (7 * 1024 + 1);
        mode_t mode = i % 25 == 0 ? 0444 : i % 25 == 1 ? 0755 : 0644;
        snprintf(path, sizeof path, "%s/file%05ld.%s", dirs[i % ndirs], i, exts[i % 5]);
        WriteFile(path, (uint64_t)i + 1, len, mode, 1600000000 + (time_t)i * 97,
                  (long)((r >> 20) % 1000000000));
    }

    if (nbig > 0) {
        snprintf(dirs[nd], PATH_LEN, "%s/big", root);
        MakeDir(dirs[nd++]);
        for (long i = 0; i < nbig; i++) {
            snprintf(path, sizeof path, "%s/big/blob%ld.bin", root, i);
            WriteFile(path, 7000000ULL + (uint64_t)i, (uint64_t)bigmib << 20, 0644,
                      1610000000 + (time_t)i * 3600, 250000000L + i);
        }
    }

    /* Directory times last, deepest first: making entries changed them. */
    for (long k = nd - 1; k >= 0; k--)
        SetTime(-1, dirs[k], 1620000000 + (time_t)k * 60, 0);
    SetTime(-1, root, 1620000000 - 60, 0);
    return 0;
}
