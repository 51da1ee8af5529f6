"""The source trees, and the checks of a destination against its source."""

import os
import stat
import subprocess

from table import FULL, NO_MODES

REAL_TREE = "/var/tmp/share"  # a dereferenced copy of /usr/share that other work keeps; only read


def make_tree(mktree, root, tree):
    subprocess.run(
        [mktree, root, *map(str, tree.dirs), str(tree.files), str(tree.big), str(tree.big_mib)],
        check=True,
    )


def census(root):
    """(files, bytes) of the regular files under root."""
    files = size = 0
    for folder, _, names in os.walk(root):
        for name in names:
            st = os.lstat(os.path.join(folder, name))
            if stat.S_ISREG(st.st_mode):
                files += 1
                size += st.st_size
    return files, size


def disk_usage(root):
    return int(
        subprocess.run(
            ["du", "-s", "-B1", root], capture_output=True, text=True, check=True
        ).stdout.split()[0]
    )


def make_real_tree(into, log):
    """Copies the real tree to `into` less its empty directories (neither tresyn nor rclone
    makes those), so that every tool copies the same tree; returns where it came from.
    BENCH_REAL_TREE names a tree to use as it is instead."""
    if os.environ.get("BENCH_REAL_TREE"):
        return os.path.realpath(os.environ["BENCH_REAL_TREE"]), "BENCH_REAL_TREE, as it is"
    origin, how = (
        (REAL_TREE, ["cp", "-r"]) if os.path.isdir(REAL_TREE) else ("/usr/share", ["cp", "-rL"])
    )
    with open(log, "w") as err:
        subprocess.run(
            [*how, origin, into], stderr=err
        )  # a few unreadable files are no reason to stop
    empty = 0
    for folder, dirs, files in os.walk(into, topdown=False):
        if folder != into and not os.listdir(folder):
            os.rmdir(folder)
            empty += 1
    return into, f"{' '.join(how)} {origin}, less {empty} empty directories"


def listing(root, level):
    """Every entry below root: its type, and for a file its size, the last-write time to the
    second (tresyn keeps times to the second) and the permission bits, as far as `level` asks."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISDIR(st.st_mode):
                entries[rel] = ("d",)
                continue
            entry = (stat.S_IFMT(st.st_mode), st.st_size)
            if level >= NO_MODES:
                entry += (
                    st.st_mtime_ns // 1000000000,
                )  # not st_mtime: a float rounds x.9999999 up
            if level >= FULL:
                entry += (stat.S_IMODE(st.st_mode),)
            entries[rel] = entry
    return entries


def same_contents(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def check_copy(src, dst, level, log, only=None):
    """'ok', or a line saying how the copy at dst differs from src. Contents are compared for
    every file, or only for those named in `only` (a destination that passed a whole check
    before, whose other files kept their inode and change time)."""
    want, have = listing(src, level), listing(dst, level)
    differ = sorted(set(want.items()) ^ set(have.items()))
    if differ:
        with open(log, "a") as f:
            print(f"{src} (<) against {dst} (>):", file=f)
            for rel, entry in differ[:20]:
                print(f"  {'<' if want.get(rel) == entry else '>'} {rel} {entry}", file=f)
        return f"FAIL: listing differs ({len(differ)} entries)"
    names = only if only is not None else [r for r, e in want.items() if e[0] == stat.S_IFREG]
    for rel in names:
        if not same_contents(os.path.join(src, rel), os.path.join(dst, rel)):
            with open(log, "a") as f:
                print(f"{src}/{rel} and {dst}/{rel} differ", file=f)
            return "FAIL: contents differ"
    return "ok"


def identity(root):
    """Each file's inode and change time: what a re-run rewrote changes them."""
    ids = {}
    for folder, _, files in os.walk(root):
        for name in files:
            st = os.lstat(os.path.join(folder, name))
            ids[os.path.relpath(os.path.join(folder, name), root)] = (st.st_ino, st.st_ctime_ns)
    return ids


def changed_file(tree):
    """The file a one-changed re-run rewrites: the last small file, else the last big one."""
    if tree.files == 0:
        return f"big/blob{tree.big - 1}.bin"
    d1, d2, d3 = tree.dirs
    dirs = []  # in mktree's order
    for a in range(d1):
        dirs.append(f"d{a:02d}")
        for b in range(d2):
            dirs.append(f"d{a:02d}/e{b:02d}")
            dirs.extend(f"d{a:02d}/e{b:02d}/f{c:02d}" for c in range(d3))
    i = tree.files - 1
    return f"{dirs[i % len(dirs)]}/file{i:05d}.{('txt', 'c', 'h', 'dat', 'md')[i % 5]}"


def change_file(path, count):
    """Rewrites the first bytes of path and gives it a time of its own: a change every tool sees."""
    with open(path, "r+b") as f:
        f.write(b"%08d" % count)
    t = 1700000000 + count * 10
    os.utime(path, (t, t))


def remove_trees(paths):
    """Removes the trees side by side (one copy of the real tree takes long alone), never
    crossing into a mount."""
    procs = [subprocess.Popen(["rm", "-rf", "--one-file-system", p]) for p in paths]
    for p in procs:
        p.wait()
