"""System calls a file: strace -f -c of each tool's first copy and no-change run of one tree."""

import os

from measure import run
from table import TOOLS, Job

# The status calls: by path, by handle and relative to a directory handle.
STATUS_CALLS = {
    "stat",
    "lstat",
    "fstat",
    "newfstatat",
    "fstatat64",
    "statx",
    "stat64",
    "lstat64",
    "fstat64",
}


def parse_summary(path):
    """{syscall: calls} from strace -c's table, 'total' among them (failed calls included)."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            try:
                float(fields[0])
            except (ValueError, IndexError):
                continue
            if len(fields) >= 5:
                counts[fields[-1]] = int(fields[3])
    return counts


def count_calls(tool, scen, src, dst, bins, env, log):
    """Runs the tool once under strace -f (its threads and children too); returns its counts
    and its exit status. A first copy goes into a fresh dst."""
    if scen == "first":
        os.makedirs(dst)
    commands = TOOLS[tool].commands(Job(scen, src, dst, bins))
    assert len(commands) == 1, "a counted tool is one program"
    status = run(["strace", "-f", "-c", "-o", log, "--", *commands[0]], env, err=log + ".err")
    return parse_summary(log), status


def status_calls(counts):
    return sum(n for name, n in counts.items() if name in STATUS_CALLS)
