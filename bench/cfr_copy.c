/* The floor for a first copy: the least work that puts a tree's data into an
 * empty destination.
 *
 *   cfr_copy SRC DST
 *
 * Walks SRC with directory descriptors, makes each directory under DST and
 * moves each regular file's data with copy_file_range (read/write where the
 * kernel refuses it). No times, modes, owners or temporary files: a real
 * tool has to do at least this much. Anything other than directories and
 * regular files is skipped. A SRC that is a regular file is copied over the
 * file DST (the floor for a re-run that has one file to copy). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int Failures;

static void Complain(const char* what, const char* name)
{
    fprintf(stderr, "cfr_copy: %s %s: %s\n", what, name, strerror(errno));
    Failures++;
}

static int CopyByReadWrite(int in, int out)
{
    static char buf[1 << 17];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) return -1;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w <= 0) return -1;
            done += w;
        }
    }
}

static void CopyData(int srcdir, const char* name, int dstdir, const char* dstname, int replace)
{
    int in = openat(srcdir, name, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Complain("open", name);
        return;
    }
    int out = openat(dstdir, dstname, O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL),
                     0644);
    if (out < 0) {
        Complain("create", dstname);
        close(in);
        return;
    }
    for (;;) {
        ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            if (CopyByReadWrite(in, out) != 0) Complain("copy", name);
        } else {
            Complain("copy", name);
        }
        break;
    }
    if (close(out) != 0) Complain("close", name);
    close(in);
}

static void CopyDir(int srcdir, int dstdir)
{
    DIR* d = fdopendir(srcdir);
    if (!d) {
        Complain("read directory", "");
        close(srcdir);
        return;
    }
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                Complain("stat", name);
                continue;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            CopyData(dirfd(d), name, dstdir, name, 0);
        } else if (type == DT_DIR) {
            if (mkdirat(dstdir, name, 0755) != 0 && errno != EEXIST) {
                Complain("make directory", name);
                continue;
            }
            int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int subdst = openat(dstdir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub < 0 || subdst < 0) {
                Complain("open directory", name);
                if (sub >= 0) close(sub);
                if (subdst >= 0) close(subdst);
                continue;
            }
            CopyDir(sub, subdst);
            close(subdst);
        }
    }
    closedir(d);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: cfr_copy SRC DST\n");
        return 2;
    }
    struct stat st;
    if (stat(argv[1], &st) == 0 && S_ISREG(st.st_mode)) {
        CopyData(AT_FDCWD, argv[1], AT_FDCWD, argv[2], 1);
        return Failures ? 1 : 0;
    }
    if (mkdir(argv[2], 0755) != 0 && errno != EEXIST) {
        Complain("make directory", argv[2]);
        return 1;
    }
    int src = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dst = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0 || dst < 0) {
        Complain("open", src < 0 ? argv[1] : argv[2]);
        return 1;
    }
    CopyDir(src, dst);
    close(dst);
    return Failures ? 1 : 0;
}
