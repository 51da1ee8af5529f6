#!/usr/bin/env bash
# Side-by-side benchmark of tresyn against cp and rsync, with floors.
#
#   bash bench/run.sh [--quick] [--reps N] [--strace] [--keep]
#
#   --quick    small trees and 3 repetitions: a fast check that all runs
#   --reps N   timed repetitions per cell (default 5, after one warm-up)
#   --strace   instead of timing, count syscalls (strace -c -f) of tresyn
#              and cp on the small tree: first copy and no-change re-run
#   --keep     leave the work directory in place afterwards
#
# The work directory is $BENCH_DIR (default /tmp/tresyn-bench); sources and
# destinations all live in it, on one file system. The table goes to the
# terminal and to $BENCH_DIR/results.txt (override with $BENCH_RESULTS).
#
# Every timed run is warm-cache: the sources were just written, and each cell
# starts with an untimed warm-up run of every tool, after which the
# destination is compared with the source. Repetitions are interleaved (the
# order of the tools rotates each round) so drift hits every tool alike. Each
# timed run is preceded by an untimed sync, so no tool pays for another's
# write-back. hyperfine is not used: it runs all repetitions of one command
# before the next, which this loop avoids.
set -euo pipefail
export LC_ALL=C

Quick=0
Reps=5
Strace=0
Keep=0
while [[ $# -gt 0 ]]; do
    case $1 in
        --quick) Quick=1; Reps=3 ;;
        --reps) Reps=${2:?--reps needs a number}; shift ;;
        --strace) Strace=1 ;;
        --keep) Keep=1 ;;
        -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done

BenchSrc=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
Repo=$(cd "$BenchSrc/.." && pwd)
Work=${BENCH_DIR:-/tmp/tresyn-bench}
Results=${BENCH_RESULTS:-$Work/results.txt}

# ---- tools -----------------------------------------------------------------

NeedPkgs=()
command -v rsync >/dev/null || NeedPkgs+=(rsync)
[[ -x /usr/bin/time ]] || NeedPkgs+=(time)
command -v cmake >/dev/null || NeedPkgs+=(cmake)
command -v cc >/dev/null || NeedPkgs+=(gcc)
command -v c++ >/dev/null || NeedPkgs+=(g++)
[[ $Strace == 1 ]] && ! command -v strace >/dev/null && NeedPkgs+=(strace)
if [[ ${#NeedPkgs[@]} -gt 0 ]]; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        echo "Installing ${NeedPkgs[*]} ..."
        apt-get update -qq && apt-get install -y -qq "${NeedPkgs[@]}" >/dev/null
    else
        echo "run.sh: missing tools; install them first: apt-get install ${NeedPkgs[*]}" >&2
        exit 1
    fi
fi

echo "Building tresyn (Release) in $Repo/build-bench ..."
cmake -S "$Repo" -B "$Repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTRESYN_TESTS=OFF >/dev/null
cmake --build "$Repo/build-bench" -j >/dev/null
Tresyn=$Repo/build-bench/tresyn

# Refuse to wipe a directory that is not ours.
if [[ -e $Work && ! -e $Work/.tresyn-bench ]] && [[ -n $(ls -A "$Work" 2>/dev/null) ]]; then
    echo "run.sh: $Work exists and is not a bench work directory; set BENCH_DIR" >&2
    exit 1
fi
rm -rf "$Work"
mkdir -p "$Work/bin" "$Work/src" "$Work/dst" "$Work/log" "$Work/samples"
touch "$Work/.tresyn-bench"
cleanup() { [[ $Keep == 1 ]] || rm -rf "$Work/src" "$Work/dst" "$Work/bin"; }
trap cleanup EXIT

cc -O2 -Wall -Wextra -o "$Work/bin/mktree" "$BenchSrc/mktree.c"
cc -O2 -Wall -Wextra -o "$Work/bin/cfr_copy" "$BenchSrc/cfr_copy.c"

# ---- source trees ----------------------------------------------------------

# small: 4 x 9 x 10 directories (400 over three levels), 20,000 files of
# 1-8 KiB; big: 8 files of 64 MiB; both: the two together.
if [[ $Quick == 1 ]]; then
    SmallDirs=(2 4 5); SmallFiles=2000; BigFiles=2; BigMiB=16
else
    SmallDirs=(4 9 10); SmallFiles=20000; BigFiles=8; BigMiB=64
fi
Trees=(small big both)
echo "Making source trees in $Work/src ..."
"$Work/bin/mktree" "$Work/src/small" "${SmallDirs[@]}" "$SmallFiles" 0 0
"$Work/bin/mktree" "$Work/src/big" 0 0 0 0 "$BigFiles" "$BigMiB"
"$Work/bin/mktree" "$Work/src/both" "${SmallDirs[@]}" "$SmallFiles" "$BigFiles" "$BigMiB"
sync

declare -A TreeFiles TreeBytes
for t in "${Trees[@]}"; do
    TreeFiles[$t]=$(find "$Work/src/$t" -type f | wc -l)
    TreeBytes[$t]=$(du -sb "$Work/src/$t" | cut -f1)
done

# The file the one-changed scenario rewrites: a small file where there are
# any, else the last big one.
changed_file() {
    case $1 in
        big) echo "$Work/src/big/big/blob$((BigFiles - 1)).bin" ;;
        *) find "$Work/src/$1" -type f -name "file$(printf %05d $((SmallFiles - 1))).*" ;;
    esac
}

# ---- checks ----------------------------------------------------------------

# One line per entry: type, relative name, and for files size, permission
# bits and last-write time cut to whole seconds. tresyn keeps times to the
# second, so finer parts are not compared.
listing() {
    local full=$2
    find "$1" -mindepth 1 \( -type d -printf 'd %P\n' \) -o \
        \( -printf '%y %P %s %m %T@\n' \) |
        awk -v full="$full" '$1 == "d" { print; next }
            { split($5, s, "."); if (full) print $1, $2, $3, $4, s[1]; else print $1, $2, $3 }' |
        sort
}

# Prints "ok" or what differs. With full=0 only names, sizes and contents.
check_tree() {
    local src=$1 dst=$2 full=${3:-1} n
    n=$(diff <(listing "$src" "$full") <(listing "$dst" "$full") | grep -c '^[<>]' || true)
    if [[ $n != 0 ]]; then
        diff <(listing "$src" "$full") <(listing "$dst" "$full") | head -5 >>"$Work/log/check-failures.txt"
        echo "FAIL: listing differs ($n lines)"
        return
    fi
    if ! diff -rq "$src" "$dst" >>"$Work/log/check-failures.txt" 2>&1; then
        echo "FAIL: contents differ"
        return
    fi
    echo ok
}

# Identity of every destination file (inode, change time), to count how many
# a re-run rewrote.
identity() { find "$1" -type f -printf '%P %i %C@\n' | sort; }

# ---- commands --------------------------------------------------------------

Tools=(tresyn cp rsync floor)

# Sets Argv to the command of tool $1 in scenario $2 for tree $3 and Dst to
# the destination it writes.
set_command() {
    local tool=$1 scen=$2 tree=$3 src=$Work/src/$3
    if [[ $scen == first ]]; then Dst=$Work/dst/first-$tool-$tree; else Dst=$Work/dst/sync-$tool-$tree; fi
    case $tool:$scen in
        tresyn:*) Argv=("$Tresyn" -r -R -m "$src/*" "$Dst/") ;;
        cp:first) Argv=(cp -rp "$src/." "$Dst/") ;;
        cp:*) Argv=(cp -rup "$src/." "$Dst/") ;;
        rsync:*) Argv=(rsync -a "$src/" "$Dst/") ;;
        floor:first) Argv=("$Work/bin/cfr_copy" "$src" "$Dst") ;;
        floor:nochange) Dst=$Work/dst/sync-tresyn-$tree
                 Argv=(find "$src" "$Dst" -printf '%s %T@\n') ;;
        floor:onechange) Dst=$Work/dst/sync-tresyn-$tree
                 Argv=(sh -c 'find "$1" "$2" -printf "%s %T@\n" && exec "$3" "$4" "$5"' floor
                       "$src" "$Dst" "$Work/bin/cfr_copy" "$(changed_file "$tree")" "$Work/dst/floor-one.tmp") ;;
    esac
}

scenario_title() {
    case $1 in
        first) echo "first copy into an empty destination" ;;
        nochange) echo "no-change re-run (destination up to date)" ;;
        onechange) echo "one-file-changed re-run" ;;
    esac
}

describe_floor() {
    case $1 in
        first) echo "copy_file_range of the data, no metadata" ;;
        nochange) echo "find SRC DST -printf '%s %T@\\n'" ;;
        onechange) echo "the same find, then copy_file_range of the changed file" ;;
    esac
}

# Runs Argv once; appends "seconds maxrss_kib exit_status" to $1.
# stdout goes to /dev/null, stderr (tresyn's console) to $2.
run_once() {
    local out=$1 err=$2 t0 t1 rc us mem
    sync
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$Work/time.out" "${Argv[@]}" >/dev/null 2>"$err" && rc=0 || rc=$?
    t1=$EPOCHREALTIME
    us=$(( ${t1/./} - ${t0/./} ))
    mem=$(tail -n 1 "$Work/time.out")
    printf '%d.%06d %s %d\n' $((us / 1000000)) $((us % 1000000)) "$mem" "$rc" >>"$out"
}

prepare_run() {
    if [[ $1 == first ]]; then rm -rf "$Dst"; mkdir "$Dst"; fi
}

ChangeCount=0
change_source() {
    local f
    f=$(changed_file "$1")
    ChangeCount=$((ChangeCount + 1))
    printf '%08d' "$ChangeCount" | dd of="$f" bs=8 count=1 conv=notrunc status=none
    touch -m -d "@$((1700000000 + ChangeCount * 10))" "$f"
}

declare -A Note

# One cell: scenario $1 on tree $2, a warm-up round then Reps timed rounds.
run_cell() {
    local scen=$1 tree=$2 tool r i k before n expect
    echo "  $scen / $tree ..."
    [[ $scen == onechange ]] && change_source "$tree"
    for tool in "${Tools[@]}"; do
        set_command "$tool" "$scen" "$tree"
        prepare_run "$scen"
        [[ $scen != first && $tool != floor ]] && before=$(identity "$Dst")
        : >"$Work/samples/warm-$scen-$tree-$tool"
        run_once "$Work/samples/warm-$scen-$tree-$tool" "$Work/log/$scen-$tree-$tool.err"
        Note[$scen:$tree:$tool]=""
        read -r _ _ rc <"$Work/samples/warm-$scen-$tree-$tool"
        [[ $rc != 0 ]] && Note[$scen:$tree:$tool]="FAIL: exit $rc in warm-up; "
        case $tool:$scen in
            floor:first) Note[$scen:$tree:$tool]+="data $(check_tree "$Work/src/$tree" "$Dst" 0)" ;;
            floor:*) Note[$scen:$tree:$tool]+="-" ;;
            *) Note[$scen:$tree:$tool]+=$(check_tree "$Work/src/$tree" "$Dst") ;;
        esac
        if [[ $scen != first && $tool != floor ]]; then
            n=$(diff <(echo "$before") <(identity "$Dst") | grep -c '^>' || true)
            expect=0; [[ $scen == onechange ]] && expect=1
            [[ $n != "$expect" ]] && Note[$scen:$tree:$tool]+="; FAIL: rewrote $n files, needed $expect"
        fi
        : >"$Work/samples/$scen-$tree-$tool"
    done
    for ((r = 0; r < Reps; r++)); do
        [[ $scen == onechange ]] && change_source "$tree"
        for ((i = 0; i < ${#Tools[@]}; i++)); do
            k=$(( (i + r) % ${#Tools[@]} ))
            tool=${Tools[$k]}
            set_command "$tool" "$scen" "$tree"
            prepare_run "$scen"
            run_once "$Work/samples/$scen-$tree-$tool" /dev/null
        done
    done
}

# ---- syscall counts ----------------------------------------------------------

# Syscall counts of one run of Argv: "name calls" lines, "total" among them.
strace_counts() {
    strace -c -f -o "$Work/strace.raw" -- "${Argv[@]}" >/dev/null 2>/dev/null || true
    awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$Work/strace.raw"
}

strace_report() {
    local scen=$1 files=${TreeFiles[small]} a b
    set_command tresyn "$scen" small; prepare_run "$scen"; a=$(strace_counts)
    set_command cp "$scen" small; prepare_run "$scen"; b=$(strace_counts)
    printf '\n%s, tree small (%d files): strace -c -f, one run each\n' "$(scenario_title "$scen")" "$files"
    printf '%-18s %10s %9s %10s %9s\n' syscall tresyn per-file cp per-file
    join -a1 -a2 -e0 -o 0,1.2,2.2 <(sort <<<"$a") <(sort <<<"$b") |
        awk -v f="$files" '{ printf "%-18s %10d %9.2f %10d %9.2f\n", $1, $2, $2 / f, $3, $3 / f }' |
        sort -k2,2nr -k4,4nr
}

if [[ $Strace == 1 ]]; then
    {
        echo "tresyn $(git -C "$Repo" rev-parse --short HEAD 2>/dev/null || echo '?'), $(cp --version | head -1), kernel $(uname -r)"
        strace_report first
        # The traced first copies are the up-to-date destinations for the
        # no-change runs.
        for tool in tresyn cp; do
            mv "$Work/dst/first-$tool-small" "$Work/dst/sync-$tool-small"
        done
        strace_report nochange
    } | tee "$Work/strace.txt"
    echo
    echo "Written to $Work/strace.txt"
    exit 0
fi

# ---- the runs ----------------------------------------------------------------

Scenarios=(first nochange onechange)
LoadStart=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Timing: $Reps repetitions per cell after a warm-up, tools interleaved."
for tree in "${Trees[@]}"; do
    run_cell first "$tree"
    # The last first copy of each tool becomes its up-to-date destination.
    for tool in tresyn cp rsync; do
        rm -rf "$Work/dst/sync-$tool-$tree"
        mv "$Work/dst/first-$tool-$tree" "$Work/dst/sync-$tool-$tree"
    done
    rm -rf "$Work/dst/first-floor-$tree"
    run_cell nochange "$tree"
    run_cell onechange "$tree"
    rm -rf "$Work/dst/sync-"*"-$tree"
done

# ---- the table -----------------------------------------------------------------

# "median min max maxrss failures" of a samples file.
stats() {
    sort -n -k1,1 "$1" | awk '
        { t[NR] = $1; if ($2 > m) m = $2; if ($3 != 0) bad++ }
        END { med = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
              printf "%.4f %.4f %.4f %d %d\n", med, t[1], t[NR], m, bad }'
}


human_bytes() { awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%.0f MiB", b / 1048576; else printf "%.0f KiB", b / 1024 }'; }

{
    echo "tresyn benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$([[ $Quick == 1 ]] && echo ', QUICK trees')"
    echo "tresyn $(git -C "$Repo" rev-parse --short HEAD 2>/dev/null || echo '?') (Release), $(cp --version | head -1), $(rsync --version | head -1 | awk '{print "rsync", $3}')"
    echo "kernel $(uname -r), $(nproc) CPUs, $(findmnt -n -o FSTYPE --target "$Work" 2>/dev/null || echo '?') at $Work;" \
        "load average $LoadStart at start, $(cut -d' ' -f1-3 /proc/loadavg) at end"
    for t in "${Trees[@]}"; do
        printf '  tree %-5s %6d files, %s\n' "$t" "${TreeFiles[$t]}" "$(human_bytes "${TreeBytes[$t]}")"
    done
    echo "Warm cache; $Reps timed runs per row after a warm-up; tools interleaved. Wall time in seconds,"
    echo "max RSS in KiB (largest over the runs). x peer: tresyn's median over the best peer's (cp, rsync);"
    echo "x floor: over the floor's. check: destination against source after the warm-up (names, sizes,"
    echo "contents, times to the second, permission bits; re-runs also count files rewritten). ! marks a failure."
    echo "Commands: tresyn -r -R -m 'SRC/*' DST/ | cp -rp SRC/. DST/ (re-runs: cp -rup) | rsync -a SRC/ DST/"
    echo "Floors: first copy: $(describe_floor first); no-change: $(describe_floor nochange);"
    echo "  one changed: $(describe_floor onechange)"
    for scen in "${Scenarios[@]}"; do
        echo
        echo "== $(scenario_title "$scen")"
        printf '  %-6s %-7s %8s %8s %8s %8s %7s %7s  %s\n' tree tool median min max maxRSS 'x peer' 'x floor' check
        for tree in "${Trees[@]}"; do
            declare -A Med=()
            for tool in "${Tools[@]}"; do
                read -r med _ _ _ _ < <(stats "$Work/samples/$scen-$tree-$tool")
                Med[$tool]=$med
            done
            for tool in "${Tools[@]}"; do
                read -r med min max mem bad < <(stats "$Work/samples/$scen-$tree-$tool")
                note=${Note[$scen:$tree:$tool]}
                [[ $bad != 0 ]] && note+="; FAIL: $bad timed runs exited non-zero"
                mark=" "; [[ $note == *FAIL* ]] && mark="!"
                peer="" flr=""
                if [[ $tool == tresyn ]]; then
                    peer=$(awk -v a="$med" -v b="${Med[cp]}" -v c="${Med[rsync]}" 'BEGIN { m = b < c ? b : c; printf "%.2f", (m > 0 ? a / m : 0) }')
                    flr=$(awk -v a="$med" -v b="${Med[floor]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
                fi
                printf '%s %-6s %-7s %8.3f %8.3f %8.3f %8d %7s %7s  %s\n' "$mark" "$tree" "$tool" \
                    "$med" "$min" "$max" "$mem" "$peer" "$flr" "$note"
            done
        done
    done
} | tee "$Results"
echo
echo "Written to $Results (raw samples in $Work/samples, warm-up consoles in $Work/log)"
