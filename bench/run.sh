#!/usr/bin/env bash
# Side-by-side benchmark of tresyn against cp and rsync, with floors.
#
#   bash bench/run.sh [--quick] [--reps N] [--only TREES] [--scenarios LIST]
#                     [--modes LIST] [--strace] [--keep]
#
#   --quick          small trees (2,000 small files, 2 x 16 MiB) and 3
#                    repetitions: a fast check that everything runs
#   --reps N         timed repetitions per row (default 5, after one warm-up)
#   --only TREES     trees, comma-separated: small, big, both (default all)
#                    small: 20,000 files of 1-8 KiB in 400 directories;
#                    big: 8 files of 64 MiB; both: the two together
#   --scenarios LIST first, nochange, onechange (default all)
#   --modes LIST     warm, cold, cpu2 (default all)
#                    warm: caches as the previous runs left them;
#                    cold: page cache dropped before every run (needs root);
#                    cpu2: every tool under taskset -c 0,1, warm cache
#   --tresyn PATH    time this tresyn binary instead of building a Release
#                    one from this tree (e.g. another branch's build)
#   --strace         instead of timing, count syscalls (strace -c -f) of
#                    tresyn and cp on the small tree: first copy and
#                    no-change re-run
#   --keep           leave sources and destinations in place afterwards
#
# Tools: tresyn as built, tresyn -j 1 (left out, with a note, when the binary
# does not take -j), cp -rp (re-runs: cp -rup), rsync -a, and a floor. First
# copies cost the most (each run is preceded by removing the last copy and a
# sync, and each warm-up by a compare of the whole tree): on a busy machine
# `--only small --scenarios nochange --reps 3` took about a minute with all
# three modes, `--only small --scenarios first,nochange --modes warm,cold`
# twelve, and `--quick` three.
#
# The work directory is $BENCH_DIR (default /tmp/tresyn-bench); sources and
# destinations all live in it, on one file system. The tables go to the
# terminal and to $BENCH_DIR/results.txt (override with $BENCH_RESULTS).
#
# Each row starts with an untimed warm-up run of every tool under the row's
# mode, after which the destination is compared with the source. Repetitions
# are interleaved (the order of the tools rotates each round) so drift hits
# every tool alike. Each timed run is preceded by an untimed sync, so no tool
# pays for another's write-back. hyperfine is not used: it runs all
# repetitions of one command before the next, which this loop avoids. The
# exit status is 1 when any tool failed or any check did not pass.
set -euo pipefail
trap 'echo "run.sh: stopped by a failing command at line $LINENO: $BASH_COMMAND" >&2' ERR
export LC_ALL=C

Quick=0
Reps=
Strace=0
Keep=0
TresynBin=
TreeList=small,big,both
ScenList=first,nochange,onechange
ModeList=warm,cold,cpu2
while [[ $# -gt 0 ]]; do
    case $1 in
        --quick) Quick=1 ;;
        --reps) Reps=${2:?--reps needs a number}; shift ;;
        --only|--trees) TreeList=${2:?$1 needs a list of trees}; shift ;;
        --scenarios) ScenList=${2:?--scenarios needs a list}; shift ;;
        --modes) ModeList=${2:?--modes needs a list}; shift ;;
        --tresyn) TresynBin=${2:?--tresyn needs a path}; shift ;;
        --strace) Strace=1 ;;
        --keep) Keep=1 ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done
[[ -z $Reps ]] && { if [[ $Quick == 1 ]]; then Reps=3; else Reps=5; fi; }
if ! [[ $Reps =~ ^[1-9][0-9]*$ ]]; then
    echo "run.sh: --reps needs a whole number from 1 up, not $Reps" >&2
    exit 2
fi

# Splits the comma list $2 into the array named $1, keeping the order of the
# allowed words $3... and refusing any other word.
pick_list() {
    local -n into=$1
    local list=",$2," word allowed=" ${*:3} "
    into=()
    for word in ${2//,/ }; do
        if [[ $allowed != *" $word "* ]]; then
            echo "run.sh: unknown name '$word' (choose from:${allowed% })" >&2
            exit 2
        fi
    done
    for word in "${@:3}"; do [[ $list == *",$word,"* ]] && into+=("$word"); done
    if [[ ${#into[@]} == 0 ]]; then
        echo "run.sh: empty list '$2' (choose from:${allowed% })" >&2
        exit 2
    fi
}
pick_list Trees "$TreeList" small big both
pick_list Scenarios "$ScenList" first nochange onechange
pick_list Modes "$ModeList" warm cold cpu2
[[ $Strace == 1 ]] && { Trees=(small); Modes=(warm); }

BenchSrc=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
Repo=$(cd "$BenchSrc/.." && pwd)
Work=${BENCH_DIR:-/tmp/tresyn-bench}
Results=${BENCH_RESULTS:-$Work/results.txt}
# Only to try the "could not drop" path without giving up root.
DropFile=${BENCH_DROP_CACHES_FILE:-/proc/sys/vm/drop_caches}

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

if [[ -n $TresynBin ]]; then
    Tresyn=$(realpath "$TresynBin")
    [[ -x $Tresyn ]] || { echo "run.sh: $TresynBin is not an executable" >&2; exit 2; }
    TresynId="$Tresyn"
else
    echo "Building tresyn (Release) in $Repo/build-bench ..."
    cmake -S "$Repo" -B "$Repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTRESYN_TESTS=OFF >/dev/null
    cmake --build "$Repo/build-bench" -j8 >/dev/null
    Tresyn=$Repo/build-bench/tresyn
    TresynId="$(git -C "$Repo" rev-parse --short HEAD 2>/dev/null || echo '?') (Release)"
    [[ -n $(git -C "$Repo" status --porcelain --untracked-files=no 2>/dev/null) ]] && TresynId+=" with uncommitted changes"
fi

# tresyn -j 1 is timed only when the binary takes the switch: then
# `-j 1 -h` shows the same help, with the same status, as `-h` alone.
JobsNote=""
detect_jobs_switch() {
    local plain with rcp rcw
    plain=$("$Tresyn" -h </dev/null 2>&1) && rcp=0 || rcp=$?
    with=$("$Tresyn" -j 1 -h </dev/null 2>&1) && rcw=0 || rcw=$?
    [[ $rcp == "$rcw" && $plain == "$with" ]] && return 0
    JobsNote="tresyn -j 1 left out: this binary does not take -j 1"
    JobsNote+=" ($(diff <(echo "$plain") <(echo "$with") | sed -n 's/^> //p' | grep . | head -n 1 || true))"
    return 1
}
Tools=(tresyn)
detect_jobs_switch && Tools+=(tresyn-j1)
Tools+=(cp rsync floor)

# Modes that can not be run on this machine get a reason and no rows.
drop_caches() {
    sync
    { echo 3 >"$DropFile"; } 2>/dev/null
}
declare -A ModeSkip=()
for mode in "${Modes[@]}"; do
    case $mode in
        cold)
            if [[ $(id -u) != 0 ]]; then
                ModeSkip[cold]="not root, so the page cache can not be dropped"
            elif [[ ! -w $DropFile ]] || ! drop_caches; then
                ModeSkip[cold]="writing 3 to $DropFile failed, so the page cache can not be dropped"
            fi ;;
        cpu2)
            if ! command -v taskset >/dev/null; then
                ModeSkip[cpu2]="taskset is not installed (package util-linux)"
            elif ! taskset -c 0,1 true 2>/dev/null; then
                ModeSkip[cpu2]="taskset -c 0,1 failed: CPUs 0 and 1 are not both usable here"
            fi ;;
    esac
done
RunModes=()
for mode in "${Modes[@]}"; do
    if [[ -n ${ModeSkip[$mode]:-} ]]; then
        echo "run.sh: $mode rows NOT RUN: ${ModeSkip[$mode]}" >&2
    else
        RunModes+=("$mode")
    fi
done

# Refuse to wipe a directory that is not ours.
if [[ -e $Work && ! -e $Work/.tresyn-bench ]] && [[ -n $(ls -A "$Work" 2>/dev/null) ]]; then
    echo "run.sh: $Work exists and is not a bench work directory; set BENCH_DIR" >&2
    exit 1
fi
rm -rf "$Work"
mkdir -p "$Work/bin" "$Work/src" "$Work/dst" "$Work/log" "$Work/samples"
touch "$Work/.tresyn-bench"
cleanup() {
    [[ $Keep == 1 ]] || rm -rf "$Work/src" "$Work/dst" "$Work/bin"
    rm -f "$Work/time.out" "$Work/strace.raw" "$Work/failures"
    find "$Work/log" -type f -empty -delete 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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
echo "Making source trees (${Trees[*]}) in $Work/src ..."
for t in "${Trees[@]}"; do
    case $t in
        small) "$Work/bin/mktree" "$Work/src/small" "${SmallDirs[@]}" "$SmallFiles" 0 0 ;;
        big) "$Work/bin/mktree" "$Work/src/big" 0 0 0 0 "$BigFiles" "$BigMiB" ;;
        both) "$Work/bin/mktree" "$Work/src/both" "${SmallDirs[@]}" "$SmallFiles" "$BigFiles" "$BigMiB" ;;
    esac
done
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
# With a fourth argument (a list of relative names, one a line) only those
# files' contents are compared: for a destination that passed a whole check
# before, where every other file still has its inode and change time, so its
# data can not have changed.
check_tree() {
    local src=$1 dst=$2 full=${3:-1} n name
    n=$(diff <(listing "$src" "$full") <(listing "$dst" "$full") | grep -c '^[<>]' || true)
    if [[ $n != 0 ]]; then
        diff <(listing "$src" "$full") <(listing "$dst" "$full") | head -5 >>"$Work/log/check-failures.txt"
        echo "FAIL: listing differs ($n lines)"
        return
    fi
    if [[ $# -ge 4 ]]; then
        while IFS= read -r name; do
            [[ -z $name ]] && continue
            if ! cmp -s "$src/$name" "$dst/$name"; then
                echo "$src/$name and $dst/$name differ" >>"$Work/log/check-failures.txt"
                echo "FAIL: contents differ"
                return
            fi
        done <<<"$4"
    elif ! diff -rq "$src" "$dst" >>"$Work/log/check-failures.txt" 2>&1; then
        echo "FAIL: contents differ"
        return
    fi
    echo ok
}

# Identity of every destination file (inode, change time), to count how many
# a re-run rewrote.
identity() { find "$1" -type f -printf '%P %i %C@\n' | sort; }

# ---- commands --------------------------------------------------------------

# Sets Argv to the command of tool $1 in scenario $2 for tree $3 and Dst to
# the destination it writes.
set_command() {
    local tool=$1 scen=$2 tree=$3 src=$Work/src/$3
    if [[ $scen == first ]]; then Dst=$Work/dst/first-$tool-$tree; else Dst=$Work/dst/sync-$tool-$tree; fi
    case $tool:$scen in
        tresyn:*) Argv=("$Tresyn" -r -R -m "$src/*" "$Dst/") ;;
        tresyn-j1:*) Argv=("$Tresyn" -j 1 -r -R -m "$src/*" "$Dst/") ;;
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

mode_title() {
    case $1 in
        warm) echo "warm cache" ;;
        cold) echo "cold cache (page cache dropped before every run)" ;;
        cpu2) echo "two CPUs (taskset -c 0,1), warm cache" ;;
    esac
}

describe_floor() {
    case $1 in
        first) echo "copy_file_range of the data, no metadata" ;;
        nochange) echo "find SRC DST -printf '%s %T@\\n'" ;;
        onechange) echo "the same find, then copy_file_range of the changed file" ;;
    esac
}

# Runs Argv once under mode $3; appends "seconds maxrss_kib exit_status
# dropped" to $1, dropped being 1 or 0 in cold mode (was the page cache
# dropped?) and - otherwise. stdout goes to /dev/null, stderr (tresyn's
# console) to $2.
run_once() {
    local out=$1 err=$2 mode=$3 t0 t1 rc us mem dropped=- pre=()
    [[ $mode == cpu2 ]] && pre=(taskset -c 0,1)
    if [[ $mode == cold ]]; then
        drop_caches && dropped=1 || dropped=0
    else
        sync
    fi
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$Work/time.out" "${pre[@]}" "${Argv[@]}" </dev/null >/dev/null 2>"$err" && rc=0 || rc=$?
    t1=$EPOCHREALTIME
    us=$(( ${t1/./} - ${t0/./} ))
    mem=$(tail -n 1 "$Work/time.out")
    [[ $mem =~ ^[0-9]+$ ]] || mem=0
    printf '%d.%06d %s %d %s\n' $((us / 1000000)) $((us % 1000000)) "$mem" "$rc" "$dropped" >>"$out"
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

# A re-run destination that passed a whole check leaves its identity in
# dst/verified-TOOL-TREE; later checks compare only the contents of files
# whose inode or change time differs from it.
declare -A Note=() Ran=()
Problems=()

# One row set: mode $1, scenario $2 on tree $3, a warm-up round then Reps
# timed rounds.
run_cell() {
    local mode=$1 scen=$2 tree=$3 tool r i k before after snap changed n expect rc key warmup
    echo "  $mode / $scen / $tree ..."
    Ran[$mode:$scen:$tree]=1
    [[ $scen == onechange ]] && change_source "$tree"
    for tool in "${Tools[@]}"; do
        key=$mode:$scen:$tree:$tool
        warmup=$Work/samples/warmup-$mode-$scen-$tree-$tool
        set_command "$tool" "$scen" "$tree"
        prepare_run "$scen"
        [[ $scen != first && $tool != floor ]] && before=$(identity "$Dst")
        : >"$warmup"
        run_once "$warmup" "$Work/log/$mode-$scen-$tree-$tool.err" "$mode"
        case $tool:$scen in
            floor:first) Note[$key]="data $(check_tree "$Work/src/$tree" "$Dst" 0)" ;;
            floor:*) Note[$key]="-" ;;
            *:first) Note[$key]=$(check_tree "$Work/src/$tree" "$Dst") ;;
            *)
                after=$(identity "$Dst")
                snap=$Work/dst/verified-$tool-$tree
                if [[ -f $snap ]]; then
                    # Every file changed since the last whole check, by the
                    # timed runs too, has its contents compared again.
                    changed=$(diff "$snap" <(echo "$after") | sed -n 's/^> //p' | cut -d' ' -f1 || true)
                    Note[$key]=$(check_tree "$Work/src/$tree" "$Dst" 1 "$changed")
                else
                    Note[$key]=$(check_tree "$Work/src/$tree" "$Dst")
                fi
                if [[ ${Note[$key]} == ok ]]; then echo "$after" >"$snap"; else rm -f "$snap"; fi
                n=$(diff <(echo "$before") <(echo "$after") | grep -c '^>' || true)
                expect=0; [[ $scen == onechange ]] && expect=1
                [[ $n != "$expect" ]] && Note[$key]+="; FAIL: rewrote $n files, needed $expect" ;;
        esac
        read -r _ _ rc _ <"$warmup"
        [[ $rc != 0 ]] && Note[$key]+="; FAIL: exit $rc in warm-up (log/$mode-$scen-$tree-$tool.err)"
        : >"$Work/samples/$mode-$scen-$tree-$tool"
    done
    for ((r = 0; r < Reps; r++)); do
        [[ $scen == onechange ]] && change_source "$tree"
        for ((i = 0; i < ${#Tools[@]}; i++)); do
            k=$(( (i + r) % ${#Tools[@]} ))
            tool=${Tools[$k]}
            set_command "$tool" "$scen" "$tree"
            prepare_run "$scen"
            run_once "$Work/samples/$mode-$scen-$tree-$tool" /dev/null "$mode"
        done
    done
}

# Gives every tool an up-to-date destination of tree $1 for the re-runs when
# no first copy was timed: one untimed first copy each. A failure here shows
# again in the re-run's check (files rewritten), and is listed.
make_sync_destinations() {
    local tree=$1 tool rc
    echo "  (untimed first copies of $tree for the re-runs)"
    for tool in "${Tools[@]}"; do
        [[ $tool == floor ]] && continue
        Dst=$Work/dst/sync-$tool-$tree
        rm -rf "$Dst"; mkdir "$Dst"
        case $tool in
            tresyn) Argv=("$Tresyn" -r -R -m "$Work/src/$tree/*" "$Dst/") ;;
            tresyn-j1) Argv=("$Tresyn" -j 1 -r -R -m "$Work/src/$tree/*" "$Dst/") ;;
            cp) Argv=(cp -rp "$Work/src/$tree/." "$Dst/") ;;
            rsync) Argv=(rsync -a "$Work/src/$tree/" "$Dst/") ;;
        esac
        "${Argv[@]}" </dev/null >/dev/null 2>"$Work/log/setup-$tree-$tool.err" && rc=0 || rc=$?
        if [[ $rc != 0 ]]; then
            Problems+=("FAIL: $tool's untimed first copy of $tree exited $rc (log/setup-$tree-$tool.err)")
        fi
    done
}

# ---- syscall counts ----------------------------------------------------------

# Syscall counts of one run of Argv: "name calls" lines, "total" among them.
strace_counts() {
    strace -c -f -o "$Work/strace.raw" -- "${Argv[@]}" </dev/null >/dev/null 2>/dev/null || true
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
        echo "tresyn $TresynId, $(cp --version | head -1), kernel $(uname -r)"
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

has() { local w=$1; shift; [[ " $* " == *" $w "* ]]; }

LoadStart=$(cut -d' ' -f1-3 /proc/loadavg)
TimeStart=$SECONDS
echo "Timing: $Reps repetitions per row after a warm-up, tools interleaved; modes: ${RunModes[*]:-none}."
for tree in "${Trees[@]}"; do
    [[ ${#RunModes[@]} == 0 ]] && break
    if has first "${Scenarios[@]}"; then
        for mode in "${RunModes[@]}"; do run_cell "$mode" first "$tree"; done
        # The last first copy of each tool becomes its up-to-date destination.
        for tool in "${Tools[@]}"; do
            [[ $tool == floor ]] && continue
            rm -rf "$Work/dst/sync-$tool-$tree"
            mv "$Work/dst/first-$tool-$tree" "$Work/dst/sync-$tool-$tree"
        done
        rm -rf "$Work/dst/first-floor-$tree"
    elif has nochange "${Scenarios[@]}" || has onechange "${Scenarios[@]}"; then
        make_sync_destinations "$tree"
    fi
    for scen in nochange onechange; do
        has "$scen" "${Scenarios[@]}" || continue
        for mode in "${RunModes[@]}"; do run_cell "$mode" "$scen" "$tree"; done
    done
    rm -rf "$Work/dst/sync-"*"-$tree" "$Work/dst/verified-"*"-$tree" "$Work/dst/floor-one.tmp"
done

# ---- the tables ----------------------------------------------------------------

# "median min max maxrss failures not_dropped" of a samples file.
stats() {
    sort -n -k1,1 "$1" | awk '
        { t[NR] = $1; if ($2 > m) m = $2; if ($3 != 0) bad++; if ($4 == "0") warm++ }
        END { med = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
              printf "%.4f %.4f %.4f %d %d %d\n", med, t[1], t[NR], m, bad, warm }'
}

# The notes of one row: the warm-up's check and the timed runs' failures.
row_note() {
    local key=$1 file=$2 note bad warm codes
    note=${Note[$key]}
    read -r _ _ _ _ bad warm < <(stats "$file")
    if [[ $bad != 0 ]]; then
        codes=$(awk '$3 != 0 { print $3 }' "$file" | sort -u | paste -sd, -)
        note+="; FAIL: $bad of $Reps timed runs exited non-zero (status $codes)"
    fi
    [[ $warm != 0 ]] && note+="; FAIL: page cache not dropped before $warm timed runs"
    echo "$note"
}

human_bytes() { awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%.0f MiB", b / 1048576; else printf "%.0f KiB", b / 1024 }'; }

# "!" when row $1 or row $2 of the current Bad set failed.
either_bad() { [[ -n ${Bad[$1]}${Bad[$2]} ]] && echo '!' || true; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

Failures=0
{
    echo "tresyn benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$([[ $Quick == 1 ]] && echo ', QUICK trees')"
    echo "tresyn $TresynId, $(cp --version | head -1), $(rsync --version | head -1 | awk '{print "rsync", $3}')"
    echo "kernel $(uname -r), $(nproc) CPUs, $(findmnt -n -o FSTYPE --target "$Work" 2>/dev/null || echo '?') at $Work;" \
        "load average $LoadStart at start, $(cut -d' ' -f1-3 /proc/loadavg) at end; $((SECONDS - TimeStart)) s of runs"
    for t in "${Trees[@]}"; do
        printf '  tree %-5s %6d files, %s\n' "$t" "${TreeFiles[$t]}" "$(human_bytes "${TreeBytes[$t]}")"
    done
    echo "$Reps timed runs per row after a warm-up; tools interleaved. Wall time in seconds, max RSS in KiB"
    echo "(largest over the runs). x peer: the tool's median over the best peer's (cp, rsync); x floor: over"
    echo "the floor's. check: destination against source after the warm-up (names, sizes, contents, times to"
    echo "the second, permission bits; re-runs also count files rewritten). ! marks a failure."
    echo "Commands: tresyn -r -R -m 'SRC/*' DST/ | cp -rp SRC/. DST/ (re-runs: cp -rup) | rsync -a SRC/ DST/"
    echo "Floors: first copy: $(describe_floor first); no-change: $(describe_floor nochange);"
    echo "  one changed: $(describe_floor onechange)"
    [[ -n $JobsNote ]] && echo "NOTE: $JobsNote"
    for mode in "${Modes[@]}"; do
        [[ -n ${ModeSkip[$mode]:-} ]] && echo "NOT RUN: $mode rows ($(mode_title "$mode")): ${ModeSkip[$mode]}"
    done
    for p in "${Problems[@]}"; do echo "! $p"; Failures=$((Failures + 1)); done

    for mode in "${RunModes[@]}"; do
        for scen in "${Scenarios[@]}"; do
            echo
            echo "== $(mode_title "$mode"): $(scenario_title "$scen")"
            printf '  %-6s %-9s %8s %8s %8s %8s %7s %7s  %s\n' tree tool median min max maxRSS 'x peer' 'x floor' check
            for tree in "${Trees[@]}"; do
                [[ -n ${Ran[$mode:$scen:$tree]:-} ]] || continue
                declare -A Med=()
                for tool in "${Tools[@]}"; do
                    read -r med _ _ _ _ _ < <(stats "$Work/samples/$mode-$scen-$tree-$tool")
                    Med[$tool]=$med
                done
                for tool in "${Tools[@]}"; do
                    file=$Work/samples/$mode-$scen-$tree-$tool
                    read -r med min max mem _ _ < <(stats "$file")
                    note=$(row_note "$mode:$scen:$tree:$tool" "$file")
                    mark=" "; [[ $note == *FAIL* ]] && { mark="!"; Failures=$((Failures + 1)); }
                    peer="" flr=""
                    if [[ $tool == tresyn* ]]; then
                        peer=$(ratio "$med" "$(awk -v b="${Med[cp]}" -v c="${Med[rsync]}" 'BEGIN { print (b < c ? b : c) }')")
                        flr=$(ratio "$med" "${Med[floor]}")
                    fi
                    printf '%s %-6s %-9s %8.3f %8.3f %8.3f %8d %7s %7s  %s\n' "$mark" "$tree" "$tool" \
                        "$med" "$min" "$max" "$mem" "$peer" "$flr" "$note"
                done
            done
        done
    done

    # Ratios of medians, every mode side by side.
    echo
    echo "== Ratios of medians (below 1.00: tresyn faster; ! a failed row or check; n/a: mode not run;"
    echo "   - : tool left out). t = tresyn as built, j1 = tresyn -j 1; cp is cp -rp for first copies,"
    echo "   cp -rup for re-runs; rsync is rsync -a."
    printf '  %-9s %-5s' scenario tree
    for mode in "${Modes[@]}"; do printf ' | %-22s' "$mode"; done
    printf '\n  %-9s %-5s' "" ""
    for mode in "${Modes[@]}"; do printf ' | %6s %7s %6s ' t/cp t/rsync j1/cp; done
    printf '\n'
    for scen in "${Scenarios[@]}"; do
        for tree in "${Trees[@]}"; do
            printf '  %-9s %-5s' "$scen" "$tree"
            for mode in "${Modes[@]}"; do
                if [[ -z ${Ran[$mode:$scen:$tree]:-} ]]; then
                    printf ' | %6s %7s %6s ' n/a n/a n/a
                    continue
                fi
                declare -A Med=() Bad=()
                for tool in "${Tools[@]}"; do
                    file=$Work/samples/$mode-$scen-$tree-$tool
                    read -r med _ _ _ _ _ < <(stats "$file")
                    Med[$tool]=$med
                    Bad[$tool]=""
                    [[ $(row_note "$mode:$scen:$tree:$tool" "$file") == *FAIL* ]] && Bad[$tool]="!"
                done
                t=$(ratio "${Med[tresyn]}" "${Med[cp]}")$(either_bad tresyn cp)
                r=$(ratio "${Med[tresyn]}" "${Med[rsync]}")$(either_bad tresyn rsync)
                if [[ -n ${Med[tresyn-j1]:-} ]]; then
                    j=$(ratio "${Med[tresyn-j1]}" "${Med[cp]}")$(either_bad tresyn-j1 cp)
                else
                    j=-
                fi
                printf ' | %6s %7s %6s ' "$t" "$r" "$j"
            done
            printf '\n'
        done
    done
    [[ $Failures != 0 ]] && echo && echo "! $Failures failed rows or problems: see the check column above"
    echo "$Failures" >"$Work/failures"
} | tee "$Results"
echo
echo "Written to $Results (raw samples in $Work/samples, warm-up consoles in $Work/log)"
Failures=$(cat "$Work/failures"); rm -f "$Work/failures"
if [[ $Failures != 0 ]]; then
    echo "run.sh: $Failures failed rows or problems" >&2
    exit 1
fi
