"""Starting programs, timing them, and putting the page cache in the state a mode asks for."""

import os
import signal
import statistics
import time
from dataclasses import dataclass
from typing import Optional

DROP_CACHES = os.environ.get("BENCH_DROP_CACHES_FILE", "/proc/sys/vm/drop_caches")
CPU2 = ["taskset", "-c", "0,1"]


@dataclass
class Sample:
    seconds: float
    maxrss_kib: int
    status: int  # 0, a failing exit status, or minus the signal that ended the program
    dropped: Optional[bool]  # cold runs: was the page cache dropped first?


def spawn(argv, env, out="/dev/null", err="/dev/null"):
    """Starts argv with stdin from /dev/null and stdout, stderr to the files named; returns the
    pid. The ending signals are set to their defaults, so a program started from a shell that
    ignores SIGINT does not inherit that."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, err, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
    ]
    return os.posix_spawnp(
        argv[0],
        argv,
        env,
        file_actions=actions,
        setsigdef=(signal.SIGINT, signal.SIGTERM, signal.SIGPIPE),
    )


def wait_for(pid):
    """Waits for child pid; returns its status (see Sample) and its max RSS in KiB."""
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss


def run(argv, env, out="/dev/null", err="/dev/null"):
    """Runs argv to its end; returns its status."""
    return wait_for(spawn(argv, env, out, err))[0]


def run_timed(
    commands, env, rss_file, ok=(0,), cpu2=False, out="/dev/null", err="/dev/null", dropped=None
):
    """Runs the programs of one timed run in turn (the tool's, then a flush where asked) and
    times them together. A status in `ok` counts as 0; the first failure ends the run.

    The max RSS comes from GNU time, whose small process forks the tool: a child of ours keeps
    the high-water mark of this interpreter's memory through its exec, and would show that."""
    status, rss = 0, 0
    start = time.perf_counter()
    for argv in commands:
        wrapped = ["/usr/bin/time", "-f", "%M", "-o", rss_file, *(CPU2 if cpu2 else []), *argv]
        code, _ = wait_for(spawn(wrapped, env, out, err))
        rss = max(rss, read_rss(rss_file))
        if code not in ok:
            status = code
            break
    return Sample(time.perf_counter() - start, rss, status, dropped)


def read_rss(path):
    """The KiB GNU time wrote on its last line, 0 when there are none."""
    try:
        with open(path) as f:
            last = f.read().split()
        return int(last[-1]) if last and last[-1].isdigit() else 0
    except OSError:
        return 0


def drop_caches():
    """Writes back what is dirty and drops the page cache, dentries and inodes; False when it
    could not be dropped (not root, or no such file)."""
    os.sync()
    try:
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def read_back(root):
    """Reads every file under root once, so a warm run finds the source in the page cache even
    after a tool that drops it (rclone does, with fadvise). 0.5 s for the real tree."""
    buf = bytearray(1 << 20)
    for folder, _, names in os.walk(root):
        for name in names:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                while os.readv(fd, [buf]) == len(buf):
                    pass
            finally:
                os.close(fd)


def ready_caches(mode, src):
    """Puts the caches in the state the mode times from, and no tool pays for another's
    write-back: a synced system with the source read in (warm, cpu2), or nothing cached
    (cold). Returns whether the cache was dropped (None for warm modes)."""
    if mode == "cold":
        return drop_caches()
    read_back(src)
    os.sync()
    return None


def median(samples):
    return statistics.median(s.seconds for s in samples) if samples else None
