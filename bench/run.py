#!/usr/bin/env python3
"""Side-by-side benchmark of tresyn against cp, rsync and rclone, with floors.

  python3 bench/run.py [--quick] [--reps N] [--only CASES] [--scenarios LIST] [--modes LIST]
                       [--tresyn PATH] [--baseline PATH|REV] [--targets] [--strace] [--keep]

  --quick           small trees (2,000 small files, 2 x 16 MiB, 200 files on the share and on
                    FAT, 600 counted), 3 repetitions and no realtree unless --only names it: a
                    fast check that everything runs (about four minutes)
  --reps N          timed repetitions per row (default 5, after one warm-up)
  --only CASES      cases, comma-separated (default all; bench/table.py lists them):
                    small: 20,000 files of 1-8 KiB in 400 directories; big: 8 files of 64 MiB;
                    both: the two together; realtree: a dereferenced copy of /usr/share (first
                    copy and no-change re-runs); share: 2,000 files onto sshfs over an sshd of
                    our own on 127.0.0.1 (needs root, openssh-server, sshfs); fusefat: 1,000
                    files onto a FAT image through fusefat, checked with fsck.vfat -n after
                    every row; status: the system calls a file (strace -f -c) of tresyn,
                    tresyn -j 1, cp and the floor on 6,000 files, 20 a directory
  --scenarios LIST  first, nochange, onechange (default all that a case has)
  --modes LIST      warm, cold, cpu2 (default all): warm: the source read back into the page
                    cache before every run; cold: the page cache dropped before every run
                    (root only); cpu2: every tool under taskset -c 0,1, warm
  --tresyn PATH     time this tresyn binary instead of a Release build of this tree
  --baseline P|REV  also time an older tresyn (a binary, or a git revision built here in
                    build-base-REV) on small, big and both, as "base"
  --targets         run the rows the engine's targets need and judge each one (PASS/MISS);
                    --only, --scenarios and --modes narrow them; the baseline is 964818a
                    unless --baseline names another
  --strace          the status-call counts alone (the same as --only status)
  --keep            leave sources and destinations in place afterwards

Every first copy is timed twice: as it is, and followed by `sync -f` on its destination (the
flush inside the timed run), so tools compare like for like with tresyn's own end-of-run flush.
Each row starts with an untimed warm-up run of every tool under the row's mode, after which the
destination is checked against the source (and a re-run's count of files rewritten). Then the
repetitions, interleaved, the order of the tools rotating each round, so drift hits every tool
alike; each timed run is preceded by a sync (and in warm modes by a read of the whole source,
since rclone drops its source from the page cache), so no tool pays for another's write-back.
Every first copy goes into a fresh directory; a round's copies are removed after the round.
Medians, max RSS (GNU time's %M), ratios and the targets go to the terminal and to
$BENCH_DIR/results.txt ($BENCH_RESULTS), raw samples to $BENCH_DIR/samples.json. The work
directory is $BENCH_DIR (default /tmp/tresyn-bench). Exit status 1 when any tool failed or any
check did not pass.

On a 15-CPU machine shared with other work: --quick took 3.5 minutes; --only realtree --reps 1
(all three modes) 18; --only share,fusefat --reps 1 8; --targets --reps 3 29 (the real tree's
first copies 6 and 7 of them, the share's 3.5 and 4, the status calls half a minute).
"""

import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import argparse
import json
import os
import shutil
import signal
import subprocess
import time
from dataclasses import asdict, dataclass, field
from typing import Optional

import measure
import mounts
import report
import syscalls
import trees
from table import (
    BASELINE_REV,
    BASELINE_ROWS,
    CASES,
    DATA,
    FULL,
    MODES,
    SCENARIOS,
    STATUS_QUICK,
    STATUS_TOOLS,
    STATUS_TREE,
    TARGETS,
    TOOLS,
    Job,
)

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
STRATCOPY = os.environ.get(
    "BENCH_STRATCOPY", os.path.join(REPO, "..", "shared", "floor", "stratcopy.cpp")
)
CASE_NAMES = (*CASES, "status")


@dataclass
class Bench:
    """What a run has set up and measured so far; the functions below fill it in."""

    reps: int
    quick: bool
    work: str
    env: dict
    plan: list  # rows (case, scenario, mode), in the order they run
    count_calls: bool
    bins: dict = field(default_factory=dict)  # tresyn, base, mktree, cfr_copy, stratcopy
    tresyn_id: str = ""
    has_j1: bool = True
    notes: list = field(default_factory=list)  # what was left out and why
    sources: dict = field(default_factory=dict)  # case: source directory
    source_notes: dict = field(default_factory=dict)
    sizes: dict = field(default_factory=dict)  # case: (files, bytes)
    samples: dict = field(default_factory=dict)  # (case, scen, mode, tool, flush): [Sample]
    checks: dict = field(
        default_factory=dict
    )  # the same key: the warm-up's check, "ok" or failures
    ran: list = field(default_factory=list)  # rows that ran
    verified: dict = field(default_factory=dict)  # (tool, case): identity of a checked destination
    fat: dict = field(default_factory=dict)  # mode: fsck verdict of the row's image
    problems: list = field(default_factory=list)
    durations: list = field(default_factory=list)  # (part, seconds)
    calls: dict = field(default_factory=dict)  # (tool, scen): ({syscall: calls}, files, check)
    changes: int = 0
    share: Optional[tuple] = None  # (sshd, sshfs) Mounts while the share is up
    fat_mount: Optional[object] = None


# ---- options and the plan ----------------------------------------------------------------------


def parse_options(argv):
    p = argparse.ArgumentParser(
        prog="bench/run.py",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=argparse.SUPPRESS,
        add_help=False,
    )
    p.add_argument("-h", "--help", action="help", help=argparse.SUPPRESS)
    p.add_argument("--quick", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--reps", type=int, help=argparse.SUPPRESS)
    p.add_argument("--only", "--trees", help=argparse.SUPPRESS)
    p.add_argument("--scenarios", help=argparse.SUPPRESS)
    p.add_argument("--modes", help=argparse.SUPPRESS)
    p.add_argument("--tresyn", help=argparse.SUPPRESS)
    p.add_argument("--baseline", help=argparse.SUPPRESS)
    p.add_argument("--targets", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--strace", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--keep", action="store_true", help=argparse.SUPPRESS)
    o = p.parse_args(argv)
    if o.reps is not None and o.reps < 1:
        p.error("--reps needs a whole number from 1 up")
    if o.strace:
        o.only = "status"
    return o


def pick(text, allowed, what):
    """The names of a comma list, refusing any name not in `allowed`; None for no list."""
    if text is None:
        return None
    names = [n for n in text.split(",") if n]
    bad = [n for n in names if n not in allowed]
    if bad or not names:
        sys.exit(f"run.py: unknown or empty {what} '{text}' (choose from: {', '.join(allowed)})")
    return set(names)


def make_plan(o):
    """The rows to run, in order (case by case; first copies before re-runs; mode by mode),
    and whether to count system calls."""
    only = pick(o.only, CASE_NAMES, "case list")
    scens = pick(o.scenarios, tuple(SCENARIOS), "scenario list")
    modes = pick(o.modes, tuple(MODES), "mode list")
    if o.targets:
        wanted = {t.row for t in TARGETS} | set(BASELINE_ROWS)
    else:
        wanted = {(c, s, m) for c, case in CASES.items() for s in case.scenarios for m in MODES}
        if o.quick and only is None:
            only = set(CASE_NAMES) - {"realtree"}  # the real tree can not be made small
    rows = [
        (c, s, m)
        for c in CASES
        for s in SCENARIOS
        for m in MODES
        if (c, s, m) in wanted
        and (only is None or c in only)
        and (scens is None or s in scens)
        and (modes is None or m in modes)
    ]
    return rows, only is None or "status" in only


# ---- tools --------------------------------------------------------------------------------------


def need_packages(count_calls):
    """Installs what the benchmark can not do without, as root through apt-get."""
    tools = [
        ("rsync", "rsync"),
        ("/usr/bin/time", "time"),
        ("cmake", "cmake"),
        ("cc", "gcc"),
        ("c++", "g++"),
    ]
    tools += [("strace", "strace")] if count_calls else []
    need = [pkg for cmd, pkg in tools if not shutil.which(cmd)]
    if not need:
        return
    if os.getuid() != 0 or not shutil.which("apt-get"):
        sys.exit(f"run.py: missing tools; install them first: apt-get install {' '.join(need)}")
    print(f"Installing {' '.join(need)} ...")
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(
        ["apt-get", "install", "-y", "-qq", *need], check=True, stdout=subprocess.DEVNULL
    )


def git(*args):
    return subprocess.run(["git", "-C", REPO, *args], capture_output=True, text=True).stdout.strip()


def build_tresyn(source, build):
    """A Release build of tresyn alone; returns the binary."""
    subprocess.run(
        ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DTRESYN_TESTS=OFF"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", build, "-j8"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "tresyn")


def find_tresyn(path):
    """The binary to time, and how the tables name it."""
    if path:
        if not os.access(path, os.X_OK):
            sys.exit(f"run.py: {path} is not an executable")
        return os.path.realpath(path), os.path.realpath(path)
    print(f"Building tresyn (Release) in {REPO}/build-bench ...")
    binary = build_tresyn(REPO, os.path.join(REPO, "build-bench"))
    dirty = (
        " with uncommitted changes" if git("status", "--porcelain", "--untracked-files=no") else ""
    )
    return binary, f"{git('rev-parse', '--short', 'HEAD') or '?'} (Release){dirty}"


def find_baseline(what):
    """An older tresyn: a binary as it is, or a git revision built once into build-base-REV."""
    if os.access(what, os.X_OK) and os.path.isfile(what):
        return os.path.realpath(what), os.path.realpath(what)
    rev = git("rev-parse", "--short", f"{what}^{{commit}}")
    if not rev:
        sys.exit(f"run.py: --baseline {what} is neither an executable nor a revision of {REPO}")
    place = os.path.join(REPO, f"build-base-{rev}")
    binary = os.path.join(place, "build", "tresyn")
    if not os.access(binary, os.X_OK):
        print(f"Building the baseline {rev} (Release) in {place} ...")
        shutil.rmtree(place, ignore_errors=True)
        os.makedirs(os.path.join(place, "src"))
        archive = subprocess.Popen(["git", "-C", REPO, "archive", rev], stdout=subprocess.PIPE)
        subprocess.run(
            ["tar", "-x", "-C", os.path.join(place, "src")], stdin=archive.stdout, check=True
        )
        archive.wait()
        build_tresyn(os.path.join(place, "src"), os.path.join(place, "build"))
    return binary, f"{rev} (Release)"


def takes_j1(binary):
    """Whether this tresyn takes -j 1: then `-j 1 -h` shows the same help as `-h` alone."""

    def help_of(*switches):
        r = subprocess.run([binary, *switches, "-h"], stdin=subprocess.DEVNULL, capture_output=True)
        return r.returncode, r.stdout + r.stderr

    return help_of() == help_of("-j", "1")


def build_helpers(b):
    """The floors and the tree maker, built into work/bin."""
    out = f"{b.work}/bin"
    for name in ("mktree", "cfr_copy"):
        subprocess.run(
            ["cc", "-O2", "-Wall", "-Wextra", "-o", f"{out}/{name}", f"{BENCH}/{name}.c"],
            check=True,
        )
        b.bins[name] = f"{out}/{name}"
    if not os.path.isfile(STRATCOPY):
        b.notes.append(f"stratcopy floor left out: no {STRATCOPY} (BENCH_STRATCOPY names it)")
        return
    if subprocess.run(
        ["g++", "-O2", "-std=c++17", "-pthread", "-o", f"{out}/stratcopy", STRATCOPY]
    ).returncode:
        b.notes.append(f"stratcopy floor left out: {STRATCOPY} did not build")
        return
    b.bins["stratcopy"] = f"{out}/stratcopy"


def usable(b, tool):
    """Whether a tool can run here; the reason it can not is in b.notes."""
    needs = {
        "tresyn-j1": b.has_j1,
        "base": "base" in b.bins,
        "rclone": bool(shutil.which("rclone")),
        "strat": "stratcopy" in b.bins,
        "strat-a": "stratcopy" in b.bins,
    }
    return needs.get(tool, True)


def tools_of(b, case):
    return [t for t in ("tresyn", "tresyn-j1", *CASES[case].peers) if usable(b, t)]


# ---- machine checks ----------------------------------------------------------------------------


def drop_plan_rows(b, why, keep):
    """Leaves out the planned rows `keep` refuses, saying why once."""
    left = [row for row in b.plan if keep(row)]
    if len(left) != len(b.plan):
        b.notes.append(why)
        print(f"run.py: NOT RUN: {why}", file=sys.stderr)
    b.plan = left


def check_machine(b):
    """Leaves out the modes and cases this machine can not run, with the reason."""
    if any(m == "cold" for _, _, m in b.plan) and (os.getuid() != 0 or not measure.drop_caches()):
        drop_plan_rows(
            b,
            "cold rows: the page cache can not be dropped here (root only)",
            lambda r: r[2] != "cold",
        )
    if (
        any(m == "cpu2" for _, _, m in b.plan)
        and subprocess.run([*measure.CPU2, "true"], stderr=subprocess.DEVNULL).returncode != 0
    ):
        drop_plan_rows(b, "cpu2 rows: taskset -c 0,1 failed here", lambda r: r[2] != "cpu2")
    for case, missing in (("share", mounts.share_missing()), ("fusefat", mounts.fat_missing())):
        if missing:
            drop_plan_rows(b, f"{case} case: {missing}", lambda r: r[0] != case)
    if not shutil.which("rclone"):
        b.notes.append("rclone column left out: no rclone (apt-get install rclone)")
    if not b.has_j1:
        b.notes.append("tresyn -j 1 left out: this binary does not take -j 1")


def check_room(b):
    """The real tree's first-copy rows hold two copies a tool in a round, and a copy a tool kept
    for the re-runs."""
    if "realtree" not in b.sources:
        return
    n = len(tools_of(b, "realtree"))
    need = trees.disk_usage(b.sources["realtree"]) * n * 3 * 11 // 10
    free = shutil.disk_usage(b.work).free
    if need > free:
        drop_plan_rows(
            b,
            f"realtree case: its rows need about {need >> 30} GiB free in {b.work}, "
            f"{free >> 30} GiB are",
            lambda r: r[0] != "realtree",
        )


# ---- the work directory and the sources --------------------------------------------------------


def make_work_dir(work):
    """Wipes the work directory of an earlier run (its mounts and sshd taken down first);
    refuses one that is not a bench work directory."""
    if os.path.isdir(work) and os.listdir(work) and not os.path.exists(f"{work}/.tresyn-bench"):
        sys.exit(f"run.py: {work} exists and is not a bench work directory; set BENCH_DIR")
    if os.path.exists(f"{work}/.tresyn-bench"):
        mounts.take_down_leftovers(work)
    subprocess.run(["rm", "-rf", "--one-file-system", work], check=True)
    for sub in ("bin", "src", "dst", "log"):
        os.makedirs(f"{work}/{sub}")
    for mark in (".tresyn-bench", "rclone.conf"):
        open(f"{work}/{mark}", "w").close()


def tree_of(b, case):
    return CASES[case].quick if b.quick else CASES[case].tree


def make_sources(b):
    cases = [c for c in CASES if any(row[0] == c for row in b.plan)]
    print(f"Making source trees ({', '.join(cases)}) in {b.work}/src ...")
    for case in cases:
        started = time.monotonic()
        src = f"{b.work}/src/{case}"
        if CASES[case].tree is None:
            src, b.source_notes[case] = trees.make_real_tree(src, f"{b.work}/log/realtree-copy.err")
        else:
            trees.make_tree(b.bins["mktree"], src, tree_of(b, case))
        b.sources[case] = src
        b.sizes[case] = trees.census(src)
        b.durations.append((f"source tree {case}", time.monotonic() - started))
    os.sync()


def dest_root(b, case):
    """Where the tools write on this case: a directory of its own, the share or the FAT image."""
    dest = CASES[case].dest
    return {"share": f"{b.work}/mnt/share", "fat": f"{b.work}/mnt/fat"}.get(
        dest, f"{b.work}/dst/{case}"
    )


def local_path(b, case, path):
    """The path to check or remove a destination by: a share's copies are read on the server's
    side, where they landed."""
    if CASES[case].dest == "share":
        return f"{b.work}/share-remote" + path[len(f"{b.work}/mnt/share") :]
    return path


def check_level(case, tool):
    return min(TOOLS[tool].check, DATA if CASES[case].dest == "fat" else FULL)


def reruns_planned(b, case):
    return any(c == case and s != "first" for c, s, _ in b.plan)


# ---- one row ------------------------------------------------------------------------------------


def dest_of(b, case, scen, mode, tool, flush, rnd):
    """A first copy's fresh directory, named after its row and round; a re-run's up-to-date copy."""
    if scen == "first":
        return f"{dest_root(b, case)}/first-{mode}-{tool}{'-sync' if flush else ''}-{rnd}"
    return f"{dest_root(b, case)}/sync-{tool}"


def commands_of(b, case, scen, tool, flush, dst):
    job = Job(
        scen,
        b.sources[case],
        dst,
        b.bins,
        trees.changed_file(tree_of(b, case)) if tree_of(b, case) else None,
    )
    return TOOLS[tool].commands(job) + ([["sync", "-f", dst]] if flush else [])


def time_run(b, case, scen, mode, tool, flush, dst, out="/dev/null", err="/dev/null"):
    """One run of a tool under the row's mode, the caches readied first."""
    if scen == "first":
        os.mkdir(dst)
    dropped = measure.ready_caches(mode, b.sources[case])
    return measure.run_timed(
        commands_of(b, case, scen, tool, flush, dst),
        b.env,
        f"{b.work}/time.out",
        TOOLS[tool].ok,
        mode == "cpu2",
        out,
        err,
        dropped,
    )


def warm_up(b, key):
    """The untimed run of a row's tool, then the check of its destination: the copy against the
    source, and for a re-run the count of files it rewrote (the changed one alone, or none)."""
    case, scen, mode, tool, flush = key
    dst = dest_of(b, case, scen, mode, tool, flush, "w")
    seen, src, level = local_path(b, case, dst), b.sources[case], check_level(case, tool)
    name = "-".join([case, scen, mode, tool] + (["sync"] if flush else []))
    err, out, diffs = (f"{b.work}/log/{name}.{x}" for x in ("err", "out", "diffs"))
    before = trees.identity(seen) if scen != "first" else None
    sample = time_run(b, case, scen, mode, tool, flush, dst, out, err)
    if scen == "first":
        check = trees.check_copy(src, seen, level, diffs)
    else:
        check = check_rerun(b, case, tool, seen, before, 1 if scen == "onechange" else 0, diffs)
    if sample.status != 0:
        check += f"; FAIL: exit {sample.status} in warm-up (log/{name}.err)"
    allowed = TOOLS[tool].stderr_ok
    if allowed and any(
        l.strip() and not any(a in l for a in allowed) for l in open(err, errors="replace")
    ):
        check += f"; FAIL: {tool} reported more than {allowed[0]} (log/{name}.err)"
    b.checks[key] = check


def check_rerun(b, case, tool, seen, before, expect, diffs):
    """A re-run's destination against the source, and the count of files the run rewrote
    against `expect`. Only files whose inode or change time differ from the last destination
    that passed a whole check have their contents compared again."""
    after = trees.identity(seen)
    known = b.verified.get((tool, case))
    only = (
        None if known is None else [rel for rel, ident in after.items() if known.get(rel) != ident]
    )
    check = trees.check_copy(b.sources[case], seen, check_level(case, tool), diffs, only)
    b.verified[(tool, case)] = after if check == "ok" else None
    rewritten = sum(before.get(rel) != ident for rel, ident in after.items())
    if rewritten != expect:
        check += f"; FAIL: rewrote {rewritten} files, needed {expect}"
    return check


def end_first_round(b, case, mode, tools, rnd, keep):
    """Removes a round's first copies, so no timed run pays for an earlier copy's clean-up;
    with `keep` each tool's plain copy becomes its up-to-date destination for the re-runs."""
    doomed = []
    for tool in tools:
        for flush in (False, True):
            copy = local_path(b, case, dest_of(b, case, "first", mode, tool, flush, rnd))
            if keep and not flush:
                synced = local_path(b, case, dest_of(b, case, "nochange", mode, tool, False, rnd))
                if os.path.exists(synced):
                    trees.remove_trees([synced])
                os.rename(copy, synced)
                b.verified[(tool, case)] = None
            else:
                doomed.append(copy)
    trees.remove_trees(doomed)
    os.sync()


def change_source(b, case):
    b.changes += 1
    trees.change_file(
        os.path.join(b.sources[case], trees.changed_file(tree_of(b, case))), b.changes
    )


def run_row(b, case, scen, mode):
    """A warm-up round, then the timed rounds; every tool's first copy with and without the
    flush."""
    started = time.monotonic()
    print(f"  {mode} / {scen} / {case} ...", flush=True)
    tools = tools_of(b, case)
    entries = [(t, f) for t in tools for f in ((False, True) if scen == "first" else (False,))]
    if CASES[case].dest == "fat":
        got = mounts.mount_fat(b.work, mode, 8 * len(entries) * (b.reps + 1) + 64, b.env)
        if isinstance(got, str):
            b.problems.append(f"FAIL: {got}")
            return
        b.fat_mount, image = got
    b.ran.append((case, scen, mode))
    keep = reruns_planned(b, case) and CASES[case].dest != "fat"
    if scen == "onechange":
        change_source(b, case)
    for tool, flush in entries:
        warm_up(b, (case, scen, mode, tool, flush))
    if scen == "first" and CASES[case].dest != "fat":
        end_first_round(b, case, mode, tools, "w", False)
    for r in range(b.reps):
        if scen == "onechange":
            change_source(b, case)
        for i in range(len(entries)):
            tool, flush = entries[(i + r) % len(entries)]
            dst = dest_of(b, case, scen, mode, tool, flush, f"r{r}")
            sample = time_run(b, case, scen, mode, tool, flush, dst)
            b.samples.setdefault((case, scen, mode, tool, flush), []).append(sample)
        if scen == "first" and CASES[case].dest != "fat":
            end_first_round(b, case, mode, tools, f"r{r}", keep and r == b.reps - 1)
    if CASES[case].dest == "fat":
        finish_fat_row(b, mode, image, tools)
    b.durations.append((f"{case} {scen} {mode}", time.monotonic() - started))


def finish_fat_row(b, mode, image, tools):
    """Checks the row's image with fsck.vfat -n and drops it; when it is not clean, each tool's
    copy alone on an image of its own tells whose copy leaves it so."""
    verdict = mounts.check_fat(b.fat_mount, image, f"{b.work}/log/fsck-{mode}.txt", b.env)
    b.fat_mount = None
    os.remove(image)
    if verdict != "clean":
        alone = []
        for tool in tools:
            got = mounts.mount_fat(b.work, "blame", 256, b.env)
            if isinstance(got, str):
                break
            b.fat_mount, blame = got
            dst = f"{b.fat_mount.point}/alone-{tool}"
            os.mkdir(dst)
            for argv in commands_of(b, "fusefat", "first", tool, False, dst):
                measure.run(argv, b.env)
            log = f"{b.work}/log/fsck-blame-{tool}.txt"
            alone.append(f"{tool} alone: {mounts.check_fat(b.fat_mount, blame, log, b.env)}")
            b.fat_mount = None
            os.remove(blame)
        verdict += "; " + "; ".join(alone)
    b.fat[mode] = verdict


def make_sync_destinations(b, case):
    """An untimed first copy of every tool, for re-runs planned without a first-copy row. A
    failure here shows again in the re-run's check, and is listed."""
    print(f"  (untimed first copies of {case} for the re-runs)")
    for tool in tools_of(b, case):
        dst = dest_of(b, case, "nochange", "", tool, False, "")
        trees.remove_trees([dst])
        os.mkdir(dst)
        err = f"setup-{case}-{tool}.err"
        for argv in commands_of(b, case, "first", tool, False, dst):
            if measure.run(argv, b.env, err=f"{b.work}/log/{err}") not in TOOLS[tool].ok:
                b.problems.append(f"FAIL: {tool}'s untimed first copy of {case} failed (log/{err})")
        b.verified[(tool, case)] = None


def run_rows(b):
    if any(CASES[c].dest == "share" for c, _, _ in b.plan):
        print("Starting an sshd on 127.0.0.1 and mounting it with sshfs for the share case ...")
        got = mounts.start_share(b.work, b.env)
        if isinstance(got, str):
            drop_plan_rows(b, f"share case: {got}", lambda r: CASES[r[0]].dest != "share")
        else:
            b.share = got
            b.source_notes["share"] = got[1].note
    print(f"Timing: {b.reps} repetitions a row after a warm-up, tools interleaved.")
    started = set()
    for case, scen, mode in b.plan:
        if case not in started:
            os.makedirs(dest_root(b, case), exist_ok=True)
            if not any(r[:2] == (case, "first") for r in b.plan):
                make_sync_destinations(b, case)
            started.add(case)
        run_row(b, case, scen, mode)


# ---- status calls -------------------------------------------------------------------------------


def count_status_calls(b):
    """strace -f -c of each counted tool's first copy and no-change run on one generated tree."""
    started = time.monotonic()
    tree = STATUS_QUICK if b.quick else STATUS_TREE
    src, root = f"{b.work}/src/status", f"{b.work}/dst/status"
    print(f"Counting system calls (strace -f -c) on {tree.files} files ...", flush=True)
    trees.make_tree(b.bins["mktree"], src, tree)
    os.makedirs(root)
    os.sync()
    for scen in ("first", "nochange"):
        for tool in (t for t in STATUS_TOOLS if usable(b, t)):
            dst, log = f"{root}/{tool}", f"{b.work}/log/strace-{tool}-{scen}.txt"
            counts, status = syscalls.count_calls(tool, scen, src, dst, b.bins, b.env, log)
            check = trees.check_copy(src, dst, TOOLS[tool].check, log + ".diffs")
            if status not in TOOLS[tool].ok:
                check += f"; FAIL: exit {status} (log/strace-{tool}-{scen}.txt.err)"
            b.calls[(tool, scen)] = (counts, tree.files, check)
    b.durations.append(("status calls (strace)", time.monotonic() - started))


# ---- the end ------------------------------------------------------------------------------------


def take_down(b):
    if b.fat_mount:
        mounts.unmount(b.fat_mount.point, b.fat_mount.pid)
        b.fat_mount = None
    if b.share:
        mounts.stop_share(*b.share)
        b.share = None


def clean_up(b, keep):
    take_down(b)
    if not keep:
        gone = ["src", "dst", "bin", "share-remote", "mnt", "sshd"]
        gone += [f for f in os.listdir(b.work) if f.startswith("fat-")]
        trees.remove_trees([f"{b.work}/{g}" for g in gone])
    if os.path.exists(f"{b.work}/time.out"):
        os.remove(f"{b.work}/time.out")
    for f in os.listdir(f"{b.work}/log"):
        if os.path.getsize(f"{b.work}/log/{f}") == 0:
            os.remove(f"{b.work}/log/{f}")


def write_results(b, text):
    path = os.environ.get("BENCH_RESULTS", f"{b.work}/results.txt")
    with open(path, "w") as f:
        f.write(text)
    with open(f"{b.work}/samples.json", "w") as f:
        json.dump(
            [
                {
                    "case": k[0],
                    "scenario": k[1],
                    "mode": k[2],
                    "tool": k[3],
                    "flush": k[4],
                    "check": b.checks.get(k),
                    "samples": [asdict(s) for s in v],
                }
                for k, v in b.samples.items()
            ],
            f,
            indent=1,
        )
    print(f"\nWritten to {path} (raw samples in {b.work}/samples.json, the warm-ups' consoles")
    print(f"in {b.work}/log)")


def find_binaries(b, o):
    """tresyn as built (or --tresyn), and the baseline: --baseline, or for the targets 964818a."""
    started = time.monotonic()
    b.bins["tresyn"], b.tresyn_id = find_tresyn(o.tresyn)
    b.has_j1 = takes_j1(b.bins["tresyn"])
    baseline = o.baseline
    if not baseline and o.targets and any("base" in CASES[c].peers for c, _, _ in b.plan):
        baseline = BASELINE_REV
    if baseline:
        b.bins["base"], base_id = find_baseline(baseline)
        b.tresyn_id += f"; base {base_id}"
    b.durations.append(("build tresyn (and the baseline)", time.monotonic() - started))


def main(argv):
    o = parse_options(argv)
    rows, count_calls = make_plan(o)
    work = os.path.realpath(os.environ.get("BENCH_DIR", "/tmp/tresyn-bench"))
    # The C locale for every tool, and an empty rclone config: none of the user's.
    env = dict(os.environ, LC_ALL="C", RCLONE_CONFIG=f"{work}/rclone.conf")
    b = Bench(o.reps or (3 if o.quick else 5), o.quick, work, env, rows, count_calls)
    need_packages(count_calls)
    find_binaries(b, o)
    check_machine(b)
    make_work_dir(work)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started, load = time.monotonic(), os.getloadavg()
    try:
        build_helpers(b)
        make_sources(b)
        check_room(b)
        run_rows(b)
        if count_calls:
            count_status_calls(b)
        take_down(b)
        text, failures = report.write(b, time.monotonic() - started, load)
        print(text, end="")
        write_results(b, text)
    except KeyboardInterrupt:
        return 130
    finally:
        clean_up(b, o.keep)
    if failures:
        print(f"run.py: {failures} failed rows or problems", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
