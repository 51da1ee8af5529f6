"""The one table the benchmark runs from: the trees it copies, the tools it times on each, how
each tool is started, and the targets it judges. Everything else reads this file; a new case,
peer or target is a line here."""

from dataclasses import dataclass
from typing import Callable, Optional

SCENARIOS = {
    "first": "first copy into an empty destination",
    "nochange": "no-change re-run (destination up to date)",
    "onechange": "one-file-changed re-run",
}
MODES = {
    "warm": "warm cache (the source read back before every run)",
    "cold": "cold cache (page cache dropped before every run)",
    "cpu2": "two CPUs (taskset -c 0,1), warm cache",
}

# How closely a copy is compared with its source after a row's warm-up: names, sizes and
# contents always; times to the second unless DATA; permission bits only with FULL.
DATA, NO_MODES, FULL = 0, 1, 2


@dataclass(frozen=True)
class Tree:
    """A tree bench/mktree.c makes: `dirs` directories on three levels (L1, L2 under each, L3
    under each of those), `files` files of 1-8 KiB dealt round-robin over them, `big` files of
    `big_mib` MiB in big/."""

    dirs: tuple = (0, 0, 0)
    files: int = 0
    big: int = 0
    big_mib: int = 0


@dataclass(frozen=True)
class Case:
    about: str
    tree: Optional[Tree]  # None: the real tree (a dereferenced copy of /usr/share)
    quick: Optional[Tree]  # the --quick size
    dest: str  # "local", "share" (sshfs over loopback) or "fat" (a FAT image through fusefat)
    scenarios: tuple
    peers: tuple  # tools timed beside tresyn and tresyn -j 1


RERUNS = ("first", "nochange", "onechange")
GENERATED_PEERS = ("base", "cp", "rsync", "floor")

# fmt: off
CASES = {
    "small":    Case("20,000 files of 1-8 KiB in 400 directories",
                     Tree((4, 9, 10), 20000), Tree((2, 4, 5), 2000),
                     "local", RERUNS, GENERATED_PEERS),
    "big":      Case("8 files of 64 MiB",
                     Tree(big=8, big_mib=64), Tree(big=2, big_mib=16),
                     "local", RERUNS, GENERATED_PEERS),
    "both":     Case("small and big together",
                     Tree((4, 9, 10), 20000, 8, 64), Tree((2, 4, 5), 2000, 2, 16),
                     "local", RERUNS, GENERATED_PEERS),
    "realtree": Case("a dereferenced copy of /usr/share",
                     None, None,
                     "local", ("first", "nochange"), ("cp", "rsync", "rclone", "strat")),
    "share":    Case("files onto sshfs over an sshd of our own on 127.0.0.1",
                     Tree((2, 4, 5), 2000), Tree((2, 4, 5), 200),
                     "share", ("first",), ("cp", "rsync", "rclone", "strat-a")),
    "fusefat":  Case("files onto a FAT image through fusefat",
                     Tree((2, 4, 5), 1000), Tree((2, 4, 5), 200),
                     "fat", ("first",), ("cp-r", "rsync-rt")),
}
# fmt: on

# The status-call count: 300 directories (3 + 27 + 270) of 20 files each, first copy and
# no-change run under strace -f -c.
STATUS_TREE = Tree((3, 9, 10), 6000)
STATUS_QUICK = Tree((3, 9, 0), 600)
STATUS_TOOLS = ("tresyn", "tresyn-j1", "cp", "strat")


@dataclass(frozen=True)
class Job:
    """What a command is built from: the scenario, the source and destination directories,
    the built programs by name, and for a one-changed re-run the changed file's relative path."""

    scen: str
    src: str
    dst: str
    bins: dict
    changed: Optional[str] = None


@dataclass(frozen=True)
class Tool:
    role: str  # the column it fills: tresyn, tresyn-j1, base, cp, rsync, rclone or floor
    label: str
    check: int
    commands: Callable[[Job], list]  # the argv of each program of one run, run in turn
    ok: tuple = (0,)  # exit statuses that are a success
    stderr_ok: tuple = ()  # when set, any other stderr line of the warm-up is a failure


def tresyn_run(binary, *switches):
    return lambda j: [[j.bins[binary], *switches, "-r", "-R", "-m", f"{j.src}/*", f"{j.dst}/"]]


def floor_run(j):
    """The least work a tool can do: the data alone (bench/cfr_copy.c) for a first copy, a
    listing with sizes and times of both trees for a re-run, then the changed file's data."""
    if j.scen == "first":
        return [[j.bins["cfr_copy"], j.src, j.dst]]
    runs = [["find", j.src, j.dst, "-printf", "%s %T@\n"]]
    if j.scen == "onechange":
        runs.append([j.bins["cfr_copy"], f"{j.src}/{j.changed}", f"{j.dst}/{j.changed}"])
    return runs


def strat_run(first_mode):
    """../shared/floor/stratcopy.cpp, 8 threads: first copies by `first_mode`, re-runs by its
    `stat` floor (a listing of the source and a status of each file in both trees)."""
    mode = lambda j: first_mode if j.scen == "first" else "stat"
    return lambda j: [[j.bins["stratcopy"], mode(j), "8", j.src, j.dst]]


def copy_run(program, *switches, slash="/."):
    """cp or rsync: SRC/. or SRC/ into DST/."""
    return lambda j: [[program, *switches, f"{j.src}{slash}", f"{j.dst}/"]]


def cp_run(j):
    return [["cp", "-rp" if j.scen == "first" else "-rup", f"{j.src}/.", f"{j.dst}/"]]


def rclone_run(j):
    return [["rclone", "copy", "--transfers", "8", "--checkers", "8", j.src, j.dst]]


# FAT keeps no permission bits and rsync sets those of every directory it makes: that failure
# (status 23) alone is a success there, and the warm-up's log shows it was alone.
RSYNC_ON_FAT = ("failed to set permissions", "some files/attrs were not transferred")

# fmt: off
TOOLS = {
    "tresyn":    Tool("tresyn", "tresyn -r -R -m 'SRC/*' DST/", FULL, tresyn_run("tresyn")),
    "tresyn-j1": Tool("tresyn-j1", "tresyn -j 1", FULL, tresyn_run("tresyn", "-j", "1")),
    "base":      Tool("base", "the --baseline tresyn", FULL, tresyn_run("base")),
    "cp":        Tool("cp", "cp -rp SRC/. DST/ (re-runs: cp -rup)", FULL, cp_run),
    "cp-r":      Tool("cp", "cp -r (FAT keeps no modes)", DATA, copy_run("cp", "-r")),
    "rsync":     Tool("rsync", "rsync -a SRC/ DST/", FULL, copy_run("rsync", "-a", slash="/")),
    "rsync-rt":  Tool("rsync", "rsync -rt (FAT)", DATA, copy_run("rsync", "-rt", slash="/"),
                      ok=(0, 23), stderr_ok=RSYNC_ON_FAT),
    # rclone keeps no permission bits; it compares modification time and size, as the others do.
    "rclone":    Tool("rclone", "rclone copy --transfers 8 --checkers 8 SRC DST", NO_MODES,
                      rclone_run),
    "floor":     Tool("floor", "floor: cfr_copy (data only); re-runs: find SRC DST -printf", DATA,
                      floor_run),
    "strat":     Tool("floor", "floor: stratcopy B 8 (unnamed files linked by their workers); "
                      "re-runs: stat 8", DATA, strat_run("B")),
    # sshfs makes no unnamed files (O_TMPFILE): final names opened O_CREAT|O_EXCL instead.
    "strat-a":   Tool("floor", "floor: stratcopy A 8 (final names; sshfs has no unnamed files)",
                      DATA, strat_run("A")),
}
# fmt: on

# The peers a tool's time is compared with ("x peer": the best of them).
PEER_ROLES = ("cp", "rsync", "rclone")


@dataclass(frozen=True)
class Target:
    work: str
    row: tuple  # (case, scenario, mode); a first copy is judged with sync -f on its destination
    num: str  # roles: the ratio of the medians of num over den
    den: str
    limit: float


# The rows the targets read: (case, scenario, mode).
REAL_FIRST = ("realtree", "first", "warm")
REAL_WARM = ("realtree", "nochange", "warm")
REAL_COLD = ("realtree", "nochange", "cold")
SHARE_FIRST = ("share", "first", "warm")
FAT_FIRST = ("fusefat", "first", "warm")

# fmt: off
TARGETS = [
    Target("real tree, first copy",            REAL_FIRST,  "tresyn",    "cp",        0.35),
    Target("real tree, first copy",            REAL_FIRST,  "tresyn",    "rclone",    0.50),
    Target("share, first copy",                SHARE_FIRST, "tresyn",    "cp",        0.35),
    Target("share, first copy",                SHARE_FIRST, "tresyn",    "rclone",    0.80),
    Target("real tree, no change, warm",       REAL_WARM,   "tresyn",    "cp",        0.30),
    Target("real tree, no change, warm",       REAL_WARM,   "tresyn",    "rclone",    0.40),
    Target("real tree, no change, cold",       REAL_COLD,   "tresyn",    "cp",        0.25),
    Target("real tree, no change, cold",       REAL_COLD,   "tresyn",    "rclone",    0.60),
    Target("-j 1: real tree, first copy",      REAL_FIRST,  "tresyn-j1", "cp",        1.0),
    Target("-j 1: real tree, no change, warm", REAL_WARM,   "tresyn-j1", "cp",        1.0),
    Target("-j 1: real tree, no change, cold", REAL_COLD,   "tresyn-j1", "cp",        1.0),
    Target("-j 1: share, first copy",          SHARE_FIRST, "tresyn-j1", "cp",        1.0),
    Target("two CPUs: real tree, first copy",  ("realtree", "first", "cpu2"),
                                                            "tresyn",    "cp",        1.0),
    Target("two CPUs: real tree, no change",   ("realtree", "nochange", "cpu2"),
                                                            "tresyn",    "cp",        1.0),
    Target("two CPUs: share, first copy",      ("share", "first", "cpu2"),
                                                            "tresyn",    "cp",        1.0),
    Target("FAT through fusefat, first copy",  FAT_FIRST,   "tresyn",    "tresyn-j1", 1.0),
    Target("FAT through fusefat, first copy",  FAT_FIRST,   "tresyn-j1", "rsync",     1.0),
]
# fmt: on

# "The benchmark tree's rows: none worse than 964818a": every row of these, tresyn over the
# baseline, within the noise of a few repetitions.
BASELINE_REV = "964818a"
BASELINE_ROWS = [(c, s, "warm") for c in ("small", "big", "both") for s in RERUNS]
BASELINE_LIMIT = 1.05
MEMORY_LIMIT = 2.0  # max RSS of tresyn on the real tree over that of tresyn -j 1
STATUS_LIMIT = 2.0  # status calls a file, first copy and no-change run, default and -j 1
