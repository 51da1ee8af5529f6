"""The tables: every row's medians, the ratios, the side-by-side table in the shape of the
engine's targets, the system calls a file, the targets judged, and where the time went."""

import os
import platform
import subprocess
import time

from measure import median
from syscalls import STATUS_CALLS, status_calls
from table import (
    BASELINE_LIMIT,
    BASELINE_ROWS,
    CASES,
    MEMORY_LIMIT,
    MODES,
    PEER_ROLES,
    SCENARIOS,
    STATUS_LIMIT,
    TARGETS,
    TOOLS,
)

FLUSH = " +sync -f"


def first_line(argv):
    try:
        r = subprocess.run(argv, capture_output=True, text=True)
        return (r.stdout or r.stderr).split("\n")[0].strip()
    except OSError:
        return "?"


def tools_in(b, row):
    """The tools timed in a row, in the table's order."""
    seen = {k[3] for k in b.samples if k[:3] == row}
    return [t for t in TOOLS if t in seen]


def tool_of(b, row, role):
    return next((t for t in tools_in(b, row) if TOOLS[t].role == role), None)


def failures_of(b, key):
    """The failures of one tool's row: its warm-up check, and those of its timed runs."""
    return [n for n in b.checks.get(key, "").split("; ") if n.startswith("FAIL")] + timed_failures(
        b, key
    )


def timed_failures(b, key):
    """Timed runs that failed, and cold runs whose cache was not dropped."""
    notes = []
    samples = b.samples.get(key, [])
    bad = sorted({s.status for s in samples if s.status != 0})
    if bad:
        notes.append(
            f"FAIL: {sum(s.status != 0 for s in samples)} of {len(samples)} timed runs "
            f"failed (status {','.join(map(str, bad))})"
        )
    if any(s.dropped is False for s in samples):
        notes.append("FAIL: page cache not dropped before some timed runs")
    return notes


def ratio(b, row, flush, num, den):
    """(median of role num over that of role den, whether either failed), or None."""
    a, c = tool_of(b, row, num), tool_of(b, row, den)
    if not a or not c:
        return None
    ka, kc = (*row, a, flush), (*row, c, flush)
    if ka not in b.samples or kc not in b.samples:
        return None
    return median(b.samples[ka]) / median(b.samples[kc]), bool(
        failures_of(b, ka) or failures_of(b, kc)
    )


def show_ratio(r):
    return "-" if r is None else f"{r[0]:.2f}{'!' if r[1] else ''}"


def seconds(s):
    return f"{s:.3f} s" if s < 1 else f"{s:.2f} s"


def size(n):
    return f"{n / 1048576:.0f} MiB" if n >= 1048576 else f"{n / 1024:.0f} KiB"


def row_label(row, flush=False):
    case, scen, mode = row
    what = {"first": "first copy", "nochange": "no change", "onechange": "one file changed"}[scen]
    where = {"realtree": "real tree", "share": "share (sshfs)", "fusefat": "FAT (fusefat)"}.get(
        case, f"tree {case}"
    )
    return f"{where}, {what}, {mode}{FLUSH if flush else ''}"


def flushes(scen):
    return (False, True) if scen == "first" else (False,)


# ---- the parts ---------------------------------------------------------------------------------


LEGEND = """\
Wall time in seconds, max RSS in KiB (the largest of the runs). +sync -f: the first copy
followed by sync -f on its destination, timed together. x peer: the median over the best of
cp, rsync and rclone (with the same flush); x floor: over the floor's. check: the warm-up's copy
against the source (names, sizes, contents; times to the second and permission bits where the
tool keeps them and FAT holds them; re-runs: the files rewritten too). ! marks a failure."""


def header(b, spent, load):
    rsync = first_line(["rsync", "--version"]).split()
    versions = [
        f"tresyn {b.tresyn_id}",
        first_line(["cp", "--version"]),
        f"rsync {rsync[2] if len(rsync) > 2 else '?'}",
        first_line(["rclone", "version"]),
    ]
    fstype = first_line(["findmnt", "-n", "-o", "FSTYPE", "--target", b.work])
    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    lines = [
        f"tresyn benchmark, {when}{', QUICK trees' if b.quick else ''}",
        "; ".join(versions),
        f"kernel {platform.release()}, {os.cpu_count()} CPUs, {fstype} at {b.work}; load average "
        f"{load[0]:.2f} at start, {os.getloadavg()[0]:.2f} at end; {spent:.0f} s in all",
    ]
    where = {
        "share": f"copied onto {b.source_notes.get('share', '?')}",
        "fusefat": "copied onto a FAT image (mkfs.vfat) through fusefat -o rw+, an image a row",
        "realtree": b.source_notes.get("realtree"),
    }
    for case, (files, nbytes) in b.sizes.items():
        about = where.get(case) or CASES[case].about
        lines.append(f"  {case:<9}{files:>7} files, {size(nbytes)}: {about}")
    lines.append(f"{b.reps} timed runs a row after a warm-up, tools interleaved.")
    lines += LEGEND.split("\n")
    used = sorted({k[3] for k in b.samples} | {t for t, _ in b.calls}, key=list(TOOLS).index)
    lines += [f"  {t:<10} {TOOLS[t].label}" for t in used]
    lines += [f"NOT RUN or left out: {n}" for n in b.notes]
    lines += [f"! {p}" for p in b.problems]
    for mode, verdict in b.fat.items():
        mark = "" if verdict == "clean" else "! "
        lines.append(f"{mark}fusefat image of the {mode} row: fsck.vfat -n {verdict}")
    return lines


ROW_HEAD = (
    f"  {'case':<9}{'tool':<19}{'median':>8}{'min':>8}{'max':>8}{'maxRSS':>9}"
    f"{'x peer':>8}{'x floor':>8}  check"
)


def row_tables(b):
    """Every row, mode by mode and scenario by scenario."""
    lines = []
    for mode in MODES:
        for scen in SCENARIOS:
            rows = [r for r in b.ran if r[1:] == (scen, mode)]
            if not rows:
                continue
            lines += ["", f"== {MODES[mode]}: {SCENARIOS[scen]}", ROW_HEAD]
            for row in rows:
                lines += [
                    row_line(b, row, tool, flush)
                    for tool in tools_in(b, row)
                    for flush in flushes(scen)
                ]
    return lines


def row_line(b, row, tool, flush):
    key = (*row, tool, flush)
    samples = b.samples[key]
    times = sorted(s.seconds for s in samples)
    fails = failures_of(b, key)
    peer = floor = ""
    if TOOLS[tool].role in ("tresyn", "tresyn-j1", "base"):
        best = [
            median(b.samples[(*row, t, flush)])
            for t in tools_in(b, row)
            if TOOLS[t].role in PEER_ROLES
        ]
        peer = f"{median(samples) / min(best):.2f}" if best else ""
        f = tool_of(b, row, "floor")
        floor = f"{median(samples) / median(b.samples[(*row, f, flush)]):.2f}" if f else ""
    check = "; ".join([b.checks.get(key, "?")] + timed_failures(b, key))
    name = tool + (FLUSH if flush else "")
    rss = max(s.maxrss_kib for s in samples)
    return (
        f"{'!' if fails else ' '} {row[0]:<9}{name:<19}{median(samples):>8.3f}{times[0]:>8.3f}"
        f"{times[-1]:>8.3f}{rss:>9}{peer:>8}{floor:>8}  {check}"
    )


RATIOS = [
    ("t/cp", "tresyn", "cp"),
    ("t/rsync", "tresyn", "rsync"),
    ("t/rclone", "tresyn", "rclone"),
    ("j1/cp", "tresyn-j1", "cp"),
    ("t/j1", "tresyn", "tresyn-j1"),
    ("j1/rsync", "tresyn-j1", "rsync"),
    ("t/floor", "tresyn", "floor"),
    ("t/base", "tresyn", "base"),
]


def ratio_table(b):
    if not b.ran:
        return []
    lines = [
        "",
        "== Ratios of medians (below 1.00: tresyn faster; ! a failed row or check; - not timed).",
        "   t = tresyn as built, j1 = tresyn -j 1; cp is cp -rp for first copies (cp -r on FAT),",
        "   cp -rup for re-runs; rsync is rsync -a (rsync -rt on FAT); floor: stratcopy or",
        "   cfr_copy/find.",
        f"  {'row':<46}" + "".join(f"{name:>9}" for name, _, _ in RATIOS),
    ]
    for row in b.ran:
        for flush in flushes(row[1]):
            lines.append(
                f"  {row_label(row, flush):<46}"
                + "".join(f"{show_ratio(ratio(b, row, flush, n, d)):>9}" for _, n, d in RATIOS)
            )
    return lines


def side_by_side(b):
    """The medians in the shape of the engine's targets table."""
    if not b.ran:
        return []
    roles = [
        ("cp", "cp"),
        ("rsync", "rsync"),
        ("rclone", "rclone (8 transfers, 8 checkers)"),
        ("floor", "floor (8 threads)"),
        ("tresyn", "tresyn"),
        ("tresyn-j1", "tresyn -j 1"),
    ]
    lines = [
        "",
        f"== Side by side (medians of {b.reps}; tresyn's ratio over cp and rclone; ! a failed row"
        " or check)",
        "",
        "| work | " + " | ".join(label for _, label in roles) + " |",
        "|---" * (len(roles) + 1) + "|",
    ]
    for row in b.ran:
        for flush in flushes(row[1]):
            cells = []
            for role, _ in roles:
                tool = tool_of(b, row, role)
                key = (*row, tool, flush)
                if not tool or key not in b.samples:
                    cells.append("")
                    continue
                cell = seconds(median(b.samples[key])) + ("!" if failures_of(b, key) else "")
                if role == "tresyn":
                    extra = [
                        f"{r[0]:.2f} x {d}"
                        for d in ("cp", "rclone")
                        if (r := ratio(b, row, flush, "tresyn", d))
                    ]
                    cell += f" ({', '.join(extra)})" if extra else ""
                cells.append(cell)
            lines.append(f"| {row_label(row, flush)} | " + " | ".join(cells) + " |")
    return lines


def calls_tables(b):
    """Status and all calls a file for each counted run, then the calls a file by name: where
    a tool's calls go, beside the floor's."""
    if not b.calls:
        return []
    keys = sorted(b.calls, key=lambda k: (list(TOOLS).index(k[0]), k[1] != "first"))
    files = b.calls[keys[0]][1]
    used = sorted(STATUS_CALLS & {name for counts, _, _ in b.calls.values() for name in counts})
    lines = [
        "",
        f"== System calls a file (strace -f -c, one run each, {files} files, 20 a directory;",
        f"   status calls: {', '.join(used)})",
        f"  {'tool':<11}{'scenario':<10}{'status':>8}{'total':>8}  check",
    ]
    for tool, scen in keys:
        counts, n, check = b.calls[(tool, scen)]
        mark = "!" if "FAIL" in check else " "
        status, total = status_calls(counts) / n, counts.get("total", 0) / n
        lines.append(f"{mark} {tool:<11}{scen:<10}{status:>8.2f}{total:>8.2f}  {check}")
    per_file = {
        k: {name: calls / b.calls[k][1] for name, calls in b.calls[k][0].items()} for k in keys
    }
    names = sorted(
        {name for calls in per_file.values() for name in calls if name != "total"},
        key=lambda name: -max(calls.get(name, 0) for calls in per_file.values()),
    )
    tools = list(dict.fromkeys(tool for tool, _ in keys))
    lines += [
        "",
        "  calls a file by system call (first copy, no change):",
        f"  {'':<18}" + "".join(f"{tool:>16}" for tool in tools),
    ]
    for name in names:
        cells = [
            " ".join(
                f"{per_file[(t, s)].get(name, 0):>7.2f}" if (t, s) in per_file else f"{'':>7}"
                for s in ("first", "nochange")
            )
            for t in tools
        ]
        if max(calls.get(name, 0) for calls in per_file.values()) >= 0.05:
            lines.append(f"  {name:<18}" + "".join(f"{c:>16}" for c in cells))
    return lines


# ---- the targets -------------------------------------------------------------------------------


def den_label(case, scen, role):
    if role == "cp":
        return "cp -r" if case == "fusefat" else "cp -rp" if scen == "first" else "cp -rup"
    if role == "rsync":
        return "rsync -rt" if case == "fusefat" else "rsync -a"
    return {"tresyn-j1": "-j 1"}.get(role, role)


def verdict(value, limit):
    return "n/a" if value is None else "PASS" if value <= limit else "MISS"


def target_line(work, what, value, bad, judged, extra=""):
    shown = "-" if value is None else f"{value:.2f}{'!' if bad else ''}"
    return f"  {work:<34}{what:<31}{shown:>7}  {judged:<5}{extra}"


def targets(b):
    """Each target with its value and PASS, MISS or n/a (not run); first copies judged with the
    flush, the ratio without it beside."""
    lines = [
        "",
        "== Targets (ratios of medians; first copies with sync -f on the destination, the plain",
        "   ratio beside; ! a failed row or check; n/a: not run)",
    ]
    tally = []
    for t in TARGETS:
        case, scen, _ = t.row
        flush = scen == "first"
        r = ratio(b, t.row, flush, t.num, t.den)
        judged = verdict(r and r[0], t.limit)
        tally.append(judged)
        num = "-j 1" if t.num == "tresyn-j1" else "tresyn"
        plain = ratio(b, t.row, False, t.num, t.den) if flush else None
        lines.append(
            target_line(
                t.work,
                f"{num} / {den_label(case, scen, t.den)} <= {t.limit}",
                r and r[0],
                r and r[1],
                judged,
                f"  (without sync -f: {plain[0]:.2f})" if plain else "",
            )
        )
    lines.append(baseline_target(b, tally))
    lines.append(memory_target(b, tally))
    lines += status_targets(b, tally)
    lines.append(
        f"  {tally.count('PASS')} PASS, {tally.count('MISS')} MISS, {tally.count('n/a')} not run"
    )
    return lines


def baseline_target(b, tally):
    found = [
        (r[0], row)
        for row in BASELINE_ROWS
        if (r := ratio(b, row, row[1] == "first", "tresyn", "base"))
    ]
    if not found:
        tally.append("n/a")
        return target_line(
            "the benchmark tree's rows",
            "tresyn / base, every row",
            None,
            False,
            "n/a",
            "  (give --baseline, or --targets builds 964818a)",
        )
    worst, row = max(found)
    over = sum(v > BASELINE_LIMIT for v, _ in found)
    judged = "PASS" if over == 0 else "MISS"
    tally.append(judged)
    return target_line(
        "the benchmark tree's rows",
        f"tresyn / base <= {BASELINE_LIMIT} (noise)",
        worst,
        False,
        judged,
        f"  (worst: {row_label(row, row[1] == 'first')}; {over} of {len(found)} rows over)",
    )


def memory_target(b, tally):
    rss = {
        t: max(
            (
                s.maxrss_kib
                for k, v in b.samples.items()
                if k[0] == "realtree" and k[3] == t
                for s in v
            ),
            default=0,
        )
        for t in ("tresyn", "tresyn-j1")
    }
    value = rss["tresyn"] / rss["tresyn-j1"] if rss["tresyn"] and rss["tresyn-j1"] else None
    judged = verdict(value, MEMORY_LIMIT)
    tally.append(judged)
    extra = f"  ({rss['tresyn']} KiB against {rss['tresyn-j1']} KiB)" if value else ""
    return target_line(
        "memory: max RSS on the real tree",
        f"tresyn / -j 1 <= {MEMORY_LIMIT}",
        value,
        False,
        judged,
        extra,
    )


def status_targets(b, tally):
    lines = []
    for tool, scen in [(t, s) for t in ("tresyn", "tresyn-j1") for s in ("first", "nochange")]:
        got = b.calls.get((tool, scen))
        value = status_calls(got[0]) / got[1] if got else None
        judged = verdict(value, STATUS_LIMIT)
        tally.append(judged)
        work = f"status calls a file, {'first copy' if scen == 'first' else 'no change'}"
        lines.append(
            target_line(
                work,
                f"{'-j 1' if tool == 'tresyn-j1' else 'tresyn'} <= {STATUS_LIMIT}",
                value,
                bool(got and "FAIL" in got[2]),
                judged,
            )
        )
    # The build asks one thread to make no more calls a file than cp does for the same work.
    for scen in ("first", "nochange"):
        one, cp = b.calls.get(("tresyn-j1", scen)), b.calls.get(("cp", scen))
        value = one[0].get("total", 0) / cp[0].get("total", 1) if one and cp else None
        judged = verdict(value, 1.0)
        tally.append(judged)
        lines.append(
            target_line(
                f"all calls, {'first copy' if scen == 'first' else 'no change'}",
                "-j 1 / cp <= 1.0",
                value,
                False,
                judged,
            )
        )
    return lines


def durations(b):
    lines = ["", "== Time spent"]
    lines += [f"  {part:<36}{int(s) // 60:>4}:{int(s) % 60:02d}" for part, s in b.durations]
    return lines


def count_failures(b):
    rows = sum(bool(failures_of(b, k)) for k in b.samples)
    return (
        rows
        + len(b.problems)
        + sum(v != "clean" for v in b.fat.values())
        + sum("FAIL" in c for _, _, c in b.calls.values())
    )


def write(b, spent, load):
    """The whole report as text, and the count of failures in it."""
    parts = [
        header(b, spent, load),
        row_tables(b),
        ratio_table(b),
        side_by_side(b),
        calls_tables(b),
        targets(b),
        durations(b),
    ]
    failures = count_failures(b)
    if failures:
        parts.append(["", f"! {failures} failed rows or problems: see the check column above"])
    return "\n".join(line for part in parts for line in part) + "\n", failures
