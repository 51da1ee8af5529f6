#!/usr/bin/env bash
# Side-by-side benchmark of tresyn against cp, rsync and rclone, with floors.
#
#   bash bench/run.sh [--quick] [--reps N] [--only CASES] [--scenarios LIST]
#                     [--modes LIST] [--tresyn PATH] [--baseline PATH]
#                     [--targets] [--strace] [--keep]
#
#   --quick          small trees (2,000 small files, 2 x 16 MiB), 3
#                    repetitions and no realtree unless --only names it:
#                    a fast check that everything runs
#   --reps N         timed repetitions per row (default 5, after one warm-up)
#   --only CASES     cases, comma-separated (default all):
#                    small: 20,000 files of 1-8 KiB in 400 directories;
#                    big: 8 files of 64 MiB; both: the two together;
#                    realtree: a dereferenced copy of /usr/share (first copy
#                      and no-change re-runs; rclone as a peer too);
#                    share: 2,000 files copied onto sshfs over an sshd of the
#                      script's own on 127.0.0.1 (first copy; needs root,
#                      openssh-server, sshfs and /dev/fuse, else not run);
#                    fusefat: 1,000 files copied onto a FAT image mounted
#                      with fusefat (first copy; cp -r and rsync -rt as
#                      peers), the image checked with fsck.vfat -n after
#                      every row
#   --scenarios LIST first, firstsync, nochange, onechange (default all;
#                    realtree has first, firstsync and nochange, share and
#                    fusefat only the first two); firstsync: a first copy
#                    and then sync -f on the destination, timed together
#   --modes LIST     warm, cold, cpu2 (default all)
#                    warm: caches as the previous runs left them;
#                    cold: page cache dropped before every run (needs root);
#                    cpu2: every tool under taskset -c 0,1, warm cache
#   --tresyn PATH    time this tresyn binary instead of building a Release
#                    one from this tree (e.g. another branch's build)
#   --baseline PATH  also time this older tresyn binary on small, big and
#                    both, as "base", to see that no row got worse
#   --targets        run what the engine's targets need and judge each one:
#                    unless given, --only small,realtree,share,fusefat
#                    --modes warm,cold,cpu2
#   --strace         instead of timing, count syscalls (strace -c -f) of
#                    tresyn and cp on the small tree: first copy and
#                    no-change re-run
#   --keep           leave sources and destinations in place afterwards
#
# Tools: tresyn as built, tresyn -j 1 (left out, with a note, when the binary
# does not take -j), cp -rp (re-runs: cp -rup; on FAT cp -r), rsync -a (on
# FAT rsync -rt), rclone copy --transfers 8 --checkers 8 (realtree and share;
# it compares modification time and size, as the others do) and a floor
# (small, big, both). Optional tools that are missing are named and their
# columns or cases left out.
#
# First copies go into a fresh directory for every run; a row's copies are
# removed after the row, so no timed run pays for the file system's clean-up
# of an earlier copy. The last copy of each tool is the up-to-date destination
# of the re-runs. On a busy machine `--only small --scenarios nochange --reps
# 3` took about a minute with all three modes, `--only small --scenarios
# first,nochange --modes warm,cold` twelve, and `--quick` three. With
# --reps 1 and all three modes the realtree case took about 16 minutes,
# share and fusefat together 10; `--targets --reps 3` takes roughly 50.
#
# The real tree is a dereferenced copy of /usr/share less its empty
# directories (neither tresyn nor rclone copies those), made in $BENCH_DIR/share from
# /var/tmp/share when that is complete (it is only read), else from
# /usr/share; BENCH_REAL_TREE names a tree to use as it is. Its rows keep
# (reps + 1) copies per tool until the row ends: with 5 tools and 5
# repetitions about 30 times the tree's size (the script says when there is
# not room).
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
BaseBin=
Targets=0
TreeList=
ScenList=
ModeList=
while [[ $# -gt 0 ]]; do
    case $1 in
        --quick) Quick=1 ;;
        --reps) Reps=${2:?--reps needs a number}; shift ;;
        --only|--trees) TreeList=${2:?$1 needs a list of trees}; shift ;;
        --scenarios) ScenList=${2:?--scenarios needs a list}; shift ;;
        --modes) ModeList=${2:?--modes needs a list}; shift ;;
        --tresyn) TresynBin=${2:?--tresyn needs a path}; shift ;;
        --baseline) BaseBin=${2:?--baseline needs a path}; shift ;;
        --targets) Targets=1 ;;
        --strace) Strace=1 ;;
        --keep) Keep=1 ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done
if [[ $Targets == 1 ]]; then
    TreeList=${TreeList:-small,realtree,share,fusefat}
    ScenList=${ScenList:-first,firstsync,nochange,onechange}
    ModeList=${ModeList:-warm,cold,cpu2}
fi
# A quick check leaves out the real tree, which can not be made small.
if [[ $Quick == 1 ]]; then TreeList=${TreeList:-small,big,both,share,fusefat}; fi
TreeList=${TreeList:-small,big,both,realtree,share,fusefat}
ScenList=${ScenList:-first,firstsync,nochange,onechange}
ModeList=${ModeList:-warm,cold,cpu2}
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
pick_list Trees "$TreeList" small big both realtree share fusefat
pick_list Scenarios "$ScenList" first firstsync nochange onechange
pick_list Modes "$ModeList" warm cold cpu2
[[ $Strace == 1 ]] && { Trees=(small); Modes=(warm); Scenarios=(first nochange); }

BenchSrc=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
Repo=$(cd "$BenchSrc/.." && pwd)
Work=$(realpath -m "${BENCH_DIR:-/tmp/tresyn-bench}")
# rclone reads no configuration of the user's.
export RCLONE_CONFIG=$Work/rclone.conf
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
HaveJ1=0
detect_jobs_switch && HaveJ1=1
if [[ -n $BaseBin ]]; then
    BaseBin=$(realpath "$BaseBin")
    [[ -x $BaseBin ]] || { echo "run.sh: --baseline $BaseBin is not an executable" >&2; exit 2; }
fi

has() { local w=$1; shift; [[ " $* " == *" $w "* ]]; }

# Optional tools: a missing one leaves out its column or case, with a note.
Missing=()
HaveRclone=1
command -v rclone >/dev/null || { HaveRclone=0; Missing+=("rclone (apt-get install rclone): rclone column left out"); }
declare -A CaseSkip=()
if has share "${Trees[@]}"; then
    for c in /usr/sbin/sshd ssh-keygen sshfs fusermount; do
        command -v "$c" >/dev/null || CaseSkip[share]+="${CaseSkip[share]:+, }$c missing"
    done
    [[ -c /dev/fuse ]] || CaseSkip[share]+="${CaseSkip[share]:+, }no /dev/fuse"
    [[ $(id -u) == 0 ]] || CaseSkip[share]+="${CaseSkip[share]:+, }not root (the share logs in as root)"
    [[ -n ${CaseSkip[share]:-} ]] && Missing+=("share case: ${CaseSkip[share]} (apt-get install openssh-server sshfs)")
fi
if has fusefat "${Trees[@]}"; then
    for c in fusefat mkfs.vfat fsck.vfat fusermount; do
        command -v "$c" >/dev/null || CaseSkip[fusefat]+="${CaseSkip[fusefat]:+, }$c missing"
    done
    [[ -c /dev/fuse ]] || CaseSkip[fusefat]+="${CaseSkip[fusefat]:+, }no /dev/fuse"
    [[ -n ${CaseSkip[fusefat]:-} ]] && Missing+=("fusefat case: ${CaseSkip[fusefat]} (apt-get install fusefat dosfstools fuse3)")
fi
for m in "${Missing[@]}"; do echo "run.sh: missing: $m" >&2; done

# Sets CellTools to the tools timed on case $1.
tools_of() {
    CellTools=(tresyn)
    [[ $HaveJ1 == 1 ]] && CellTools+=(tresyn-j1)
    [[ -n $BaseBin ]] && has "$1" small big both && CellTools+=(base)
    CellTools+=(cp rsync)
    case $1 in
        small | big | both) CellTools+=(floor) ;;
        realtree | share) [[ $HaveRclone == 1 ]] && CellTools+=(rclone) ;;
    esac
    return 0
}

# Sets CaseScens to the scenarios run on case $1.
scens_of() {
    local s
    CaseScens=()
    for s in "${Scenarios[@]}"; do
        case $1:$s in
            small:* | big:* | both:* | realtree:nochange | *:first | *:firstsync) CaseScens+=("$s") ;;
        esac
    done
    return 0
}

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

# The FUSE mounts and the sshd of the share and fusefat cases. They are taken
# down before anything under $Work is removed, and removals do not cross into
# a mount.
SshdPid=
FatPid=
# Unmounts $1 and waits for its FUSE daemon $2 (a child of ours) to end, so
# that a FAT image is written out before it is checked.
unmount_dir() {
    local i
    if mountpoint -q "$1" 2>/dev/null; then
        for i in 1 2 3 4 5 6 7 8 9 10; do
            fusermount -u "$1" 2>/dev/null && break
            sleep 0.5
        done
        mountpoint -q "$1" 2>/dev/null && { umount -l "$1" 2>/dev/null || true; }
    fi
    [[ -n ${2:-} ]] && { wait "$2" 2>/dev/null || true; }
    return 0
}
take_down() {
    unmount_dir "$Work/mnt/fat" "$FatPid"
    FatPid=
    unmount_dir "$Work/mnt/share"
    if [[ -n $SshdPid ]]; then
        kill "$SshdPid" 2>/dev/null || true
        wait "$SshdPid" 2>/dev/null || true
        SshdPid=
    fi
    return 0
}
# What an earlier run that was killed left: its mounts and its sshd.
if [[ -e $Work/.tresyn-bench ]]; then
    findmnt -rn -o TARGET | grep "^$Work/" | while IFS= read -r m; do unmount_dir "$m"; done || true
    if [[ -f $Work/sshd/sshd.pid ]]; then
        old=$(cat "$Work/sshd/sshd.pid")
        if [[ $old =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$old/cmdline" 2>/dev/null | grep -qF "$Work/sshd/sshd_config"; then
            kill "$old" 2>/dev/null || true
        fi
    fi
fi
rm -rf --one-file-system "$Work"
mkdir -p "$Work/bin" "$Work/src" "$Work/dst" "$Work/log" "$Work/samples"
touch "$Work/.tresyn-bench" "$RCLONE_CONFIG"
cleanup() {
    take_down
    [[ $Keep == 1 ]] || rm -rf --one-file-system "$Work/src" "$Work/dst" "$Work/bin" "$Work/share" \
        "$Work/share-remote" "$Work/mnt" "$Work/sshd" "$Work"/fat-*.img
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
ShareFiles=2000
FatFiles=1000

# "files bytes" of the regular files under $@.
census() { find "$@" -type f -printf '%s\n' 2>/dev/null | awk '{ n++; b += $1 } END { printf "%d %d\n", n, b }'; }

# Sets RealSrc to the real tree and RealNote to where it came from:
# BENCH_REAL_TREE as it is, else $Work/share, a dereferenced copy of
# /usr/share (odd names, such as Perl's manual pages with ::, included)
# without empty directories (tresyn and rclone make none), so that every tool copies the same tree. It is copied
# from /var/tmp/share when that holds as many files and bytes as cp -rL
# /usr/share gives (another run may have made it; it is only read), else
# from /usr/share.
find_real_tree() {
    local want have from=/usr/share e
    if [[ -n ${BENCH_REAL_TREE:-} ]]; then
        RealSrc=$(realpath "$BENCH_REAL_TREE")
        RealNote="$RealSrc (BENCH_REAL_TREE)"
        return 0
    fi
    want=$(find -L /usr/share -type f -printf '%s\n' 2>/dev/null | awk '{ n++; b += $1 } END { printf "%d %d\n", n, b }')
    if [[ -d /var/tmp/share ]]; then
        have=$(census /var/tmp/share)
        if [[ $have == "$want" ]]; then
            from=/var/tmp/share
        else
            echo "  /var/tmp/share is not complete ($have, want $want files and bytes): copying /usr/share"
        fi
    fi
    echo "  copying $from to $Work/share ..."
    if [[ $from == /usr/share ]]; then
        cp -rL /usr/share "$Work/share" 2>"$Work/log/realtree-copy.err" || true
    else
        cp -r /var/tmp/share "$Work/share" 2>"$Work/log/realtree-copy.err" || true
    fi
    e=$(find "$Work/share" -mindepth 1 -depth -type d -empty -print -delete | wc -l)
    RealSrc=$Work/share
    RealNote="$Work/share: cp -rL /usr/share (copied from $from), less $e empty directories"
}

echo "Making source trees (${Trees[*]}) in $Work/src ..."
declare -A SrcDir DstRoot
for t in "${Trees[@]}"; do
    [[ -n ${CaseSkip[$t]:-} ]] && continue
    SrcDir[$t]=$Work/src/$t
    DstRoot[$t]=$Work/dst
    case $t in
        small) "$Work/bin/mktree" "$Work/src/small" "${SmallDirs[@]}" "$SmallFiles" 0 0 ;;
        big) "$Work/bin/mktree" "$Work/src/big" 0 0 0 0 "$BigFiles" "$BigMiB" ;;
        both) "$Work/bin/mktree" "$Work/src/both" "${SmallDirs[@]}" "$SmallFiles" "$BigFiles" "$BigMiB" ;;
        realtree) find_real_tree; SrcDir[$t]=$RealSrc ;;
        share) "$Work/bin/mktree" "$Work/src/share" 2 4 5 "$ShareFiles" 0 0
               DstRoot[$t]=$Work/mnt/share ;;
        fusefat) "$Work/bin/mktree" "$Work/src/fusefat" 2 4 5 "$FatFiles" 0 0
                 DstRoot[$t]=$Work/mnt/fat ;;
    esac
done
sync

declare -A TreeFiles TreeBytes
for t in "${Trees[@]}"; do
    [[ -n ${CaseSkip[$t]:-} ]] && continue
    read -r TreeFiles[$t] TreeBytes[$t] < <(census "${SrcDir[$t]}")
done

# The real tree's rows keep every copy until the row ends.
if [[ -n ${SrcDir[realtree]:-} ]]; then
    tools_of realtree
    need=$(du -s -B1 "${SrcDir[realtree]}" | cut -f1)
    need=$(( need * ${#CellTools[@]} * (Reps + 2) ))
    free=$(df --output=avail -B1 "$Work" | tail -n 1)
    if (( need > free )); then
        CaseSkip[realtree]="its rows need about $((need >> 30)) GiB free in $Work, $((free >> 30)) GiB are (fewer --reps?)"
        echo "run.sh: realtree case NOT RUN: ${CaseSkip[realtree]}" >&2
    fi
fi
RunTrees=()
for t in "${Trees[@]}"; do [[ -n ${CaseSkip[$t]:-} ]] || RunTrees+=("$t"); done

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
# second, so finer parts are not compared. full=2 leaves out the permission
# bits (rclone does not keep them), full=0 the bits and the time.
listing() {
    local full=$2
    find "$1" -mindepth 1 \( -type d -printf 'd %P\n' \) -o \
        \( -printf '%y %P %s %m %T@\n' \) |
        awk -v full="$full" '$1 == "d" { print; next }
            { split($5, s, ".")
              if (full == 1) print $1, $2, $3, $4, s[1]
              else if (full == 2) print $1, $2, $3, s[1]
              else print $1, $2, $3 }' |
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

# Sets Argv to the command of tool $1 in scenario $2 for case $3 and Dst to
# the destination it writes: for a first copy a fresh directory named after
# the scenario, the mode $5 and the round $4, for a re-run the tool's
# up-to-date copy. A firstsync command is the first copy's and then sync -f.
set_command() {
    local tool=$1 scen=$2 tree=$3 round=${4:-x} mode=${5:-warm} src=${SrcDir[$3]} root=${DstRoot[$3]}
    if [[ $scen == first* ]]; then Dst=$root/$scen-$mode-$tool-$tree-$round; else Dst=$root/sync-$tool-$tree; fi
    case $tool:${scen%sync} in
        tresyn:*) Argv=("$Tresyn" -r -R -m "$src/*" "$Dst/") ;;
        tresyn-j1:*) Argv=("$Tresyn" -j 1 -r -R -m "$src/*" "$Dst/") ;;
        base:*) Argv=("$BaseBin" -r -R -m "$src/*" "$Dst/") ;;
        cp:first) if [[ $tree == fusefat ]]; then Argv=(cp -r "$src/." "$Dst/"); else Argv=(cp -rp "$src/." "$Dst/"); fi ;;
        cp:*) Argv=(cp -rup "$src/." "$Dst/") ;;
        rsync:*) if [[ $tree == fusefat ]]; then
                     # FAT keeps no permission bits, and rsync sets those of
                     # every directory it makes: that failure (exit 23) alone
                     # is a success here; the warm-up's log shows it was alone.
                     Argv=(sh -c 'rsync -rt "$@"; rc=$?; [ $rc = 23 ] && rc=0; exit $rc' rsync "$src/" "$Dst/")
                 else
                     Argv=(rsync -a "$src/" "$Dst/")
                 fi ;;
        rclone:*) Argv=(rclone copy --transfers 8 --checkers 8 "$src" "$Dst") ;;
        floor:first) Argv=("$Work/bin/cfr_copy" "$src" "$Dst") ;;
        floor:nochange) Dst=$root/sync-tresyn-$tree
                 Argv=(find "$src" "$Dst" -printf '%s %T@\n') ;;
        floor:onechange) Dst=$root/sync-tresyn-$tree
                 Argv=(sh -c 'find "$1" "$2" -printf "%s %T@\n" && exec "$3" "$4" "$5"' floor
                       "$src" "$Dst" "$Work/bin/cfr_copy" "$(changed_file "$tree")" "$Work/dst/floor-one.tmp") ;;
    esac
    if [[ $scen == firstsync ]]; then
        Argv=(sh -c 'd=$1; shift; "$@" && exec sync -f "$d"' sync "$Dst" "${Argv[@]}")
    fi
    return 0
}

# The path to check or remove destination $1 by: a share's copies are read
# on the server's side, where they landed.
local_path() {
    case $1 in
        "$Work/mnt/share"/*) echo "$Work/share-remote/${1#"$Work/mnt/share/"}" ;;
        *) echo "$1" ;;
    esac
}

# How closely tool $1's copy on case $2 is checked (listing's full).
check_level() {
    case $2:$1 in
        *:floor | fusefat:*) echo 0 ;;
        *:rclone) echo 2 ;;
        *) echo 1 ;;
    esac
}

scenario_title() {
    case $1 in
        first) echo "first copy into an empty destination" ;;
        firstsync) echo "first copy into an empty destination, then sync -f on it (timed together)" ;;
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
    if [[ $1 == first* ]]; then rm -rf --one-file-system "$Dst"; mkdir "$Dst"; fi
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

# Waits up to five seconds for $1 to be a mount point while process $2
# lives.
wait_mount() {
    local i
    for i in $(seq 50); do
        mountpoint -q "$1" && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Starts an sshd of our own on 127.0.0.1 (its own port, host key, config and
# client key, all in $Work/sshd) and mounts $Work/share-remote at
# $Work/mnt/share with sshfs. Sets ShareNote, or CaseSkip[share] and returns
# 1.
start_share() {
    local d=$Work/sshd port= p i first=${BENCH_SSH_PORT:-22022} sftp=internal-sftp
    mkdir -p "$d" /run/sshd "$Work/share-remote" "$Work/mnt/share"
    if ! ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" >/dev/null ||
        ! ssh-keygen -q -t ed25519 -N '' -f "$d/client_key" >/dev/null; then
        CaseSkip[share]="ssh-keygen failed"
        return 1
    fi
    cp "$d/client_key.pub" "$d/authorized_keys"
    for p in $(seq "$first" $((first + 50))); do
        if ! command -v ss >/dev/null || [[ -z $(ss -Hltn "sport = :$p" 2>/dev/null) ]]; then port=$p; break; fi
    done
    [[ -n $port ]] || { CaseSkip[share]="no free port from $first"; return 1; }
    [[ -x /usr/lib/openssh/sftp-server ]] && sftp=/usr/lib/openssh/sftp-server
    cat >"$d/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp $sftp
EOF
    /usr/sbin/sshd -f "$d/sshd_config" -D -E "$d/sshd.log" </dev/null &
    SshdPid=$!
    for i in $(seq 50); do
        sshfs -o "IdentityFile=$d/client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null" \
            -o "BatchMode=yes,LogLevel=ERROR,port=$port" \
            "root@127.0.0.1:$Work/share-remote" "$Work/mnt/share" 2>"$Work/log/sshfs.err" && break
        if ! kill -0 "$SshdPid" 2>/dev/null; then
            SshdPid=
            CaseSkip[share]="sshd did not start: $(tail -n 1 "$d/sshd.log" 2>/dev/null)"
            return 1
        fi
        sleep 0.2
    done
    if ! mountpoint -q "$Work/mnt/share"; then
        CaseSkip[share]="sshfs could not mount 127.0.0.1:$port: $(tail -n 1 "$Work/log/sshfs.err")"
        return 1
    fi
    ShareNote="sshfs $(sshfs --version 2>&1 | sed -n 's/^SSHFS version //p' | head -n 1) over $(/usr/sbin/sshd -V 2>&1 | head -n 1 | cut -d, -f1) on 127.0.0.1:$port, $sftp"
}

# Makes a fresh FAT image (name $1) and mounts it read-write with fusefat (in
# the foreground, as our child, so that its end can be awaited). Returns 1
# with Problems told when it can not.
FatImg=
declare -A FatFsck=() FatBlame=()
mount_fat() {
    local n mib
    n=$(( 4 * (Reps + 1) ))
    mib=$(( n * 8 + 64 ))
    (( mib < 256 )) && mib=256
    FatImg=$Work/fat-$1.img
    rm -f "$FatImg"
    truncate -s "${mib}M" "$FatImg"
    if ! mkfs.vfat -n TRESYN "$FatImg" >"$Work/log/mkfs-$1.txt" 2>&1; then
        Problems+=("FAIL: mkfs.vfat of $FatImg failed (log/mkfs-$1.txt)")
        return 1
    fi
    mkdir -p "$Work/mnt/fat"
    fusefat -f -o rw+ "$FatImg" "$Work/mnt/fat" </dev/null >"$Work/log/fusefat-$1.txt" 2>&1 &
    FatPid=$!
    if ! wait_mount "$Work/mnt/fat" "$FatPid"; then
        Problems+=("FAIL: fusefat could not mount $FatImg (log/fusefat-$1.txt)")
        unmount_dir "$Work/mnt/fat" "$FatPid"
        FatPid=
        return 1
    fi
}

# Unmounts the image, waits for fusefat to write it out, and sets FatVerdict
# to "clean" or to what fsck.vfat -n found; its output goes to log file $1.
check_fat() {
    local rc
    sync
    unmount_dir "$Work/mnt/fat" "$FatPid"
    FatPid=
    fsck.vfat -n "$FatImg" >"$1" 2>&1 && rc=0 || rc=$?
    if [[ $rc == 0 ]]; then
        FatVerdict=clean
    else
        FatVerdict="NOT CLEAN: fsck.vfat -n exit $rc, $(grep -v -e '^fsck' -e "^$FatImg" "$1" | head -n 1)"
    fi
}

# After a fusefat row whose image was not clean: each tool's copy alone, on
# an image of its own, to tell whose copy leaves it so.
blame_fat() {
    local mode=$1 tool list=
    for tool in "${CellTools[@]}"; do
        mount_fat blame || return 0
        set_command "$tool" first fusefat alone "$mode"
        prepare_run first
        "${Argv[@]}" </dev/null >/dev/null 2>&1 || true
        check_fat "$Work/log/fsck-blame-$tool.txt"
        list+="${list:+; }$tool alone: $FatVerdict"
    done
    rm -f "$FatImg"
    FatBlame[$mode]=$list
}

# Removes the directories $@ side by side (each copy of the real tree takes
# long alone); waits for those removals only, not for the FUSE daemons.
remove_dirs() {
    local d pids=()
    for d in "$@"; do
        rm -rf --one-file-system "$d" &
        pids+=($!)
    done
    [[ ${#pids[@]} == 0 ]] || wait "${pids[@]}"
}

# The name of the fusefat image, and of its row in the checks, of mode $1
# in scenario $2.
fat_key() { if [[ $2 == firstsync ]]; then echo "$1-sync"; else echo "$1"; fi; }

# Ends a first-copy row of mode $1, scenario $3, on case $2. The fusefat
# image is checked and dropped. Elsewhere the last first copy of each tool
# becomes its up-to-date destination when re-runs follow, and every other
# copy is removed now, not before a timed run.
finish_first_row() {
    local mode=$1 tree=$2 scen=$3 tool root keep=0 key
    if [[ $tree == fusefat ]]; then
        key=$(fat_key "$mode" "$scen")
        check_fat "$Work/log/fsck-$key.txt"
        FatFsck[$key]=$FatVerdict
        [[ $FatVerdict == clean ]] || blame_fat "$key"
        rm -f "$Work/fat-$key.img"
        return 0
    fi
    root=$(local_path "${DstRoot[$tree]}/x")
    root=${root%/x}
    scens_of "$tree"
    [[ $scen == first ]] && { has nochange "${CaseScens[@]}" || has onechange "${CaseScens[@]}"; } && keep=1
    for tool in "${CellTools[@]}"; do
        [[ $tool == floor || $keep == 0 ]] && continue
        rm -rf --one-file-system "$root/sync-$tool-$tree" "$Work/dst/verified-$tool-$tree"
        mv "$root/first-$mode-$tool-$tree-r$((Reps - 1))" "$root/sync-$tool-$tree"
    done
    remove_dirs "$root/$scen-$mode-"*"-$tree-"*
    sync
}

# One row set: mode $1, scenario $2 on case $3, a warm-up round then Reps
# timed rounds.
run_cell() {
    local mode=$1 scen=$2 tree=$3 tool r i k before after snap changed n expect rc key warmup src=${SrcDir[$3]} dst
    echo "  $mode / $scen / $tree ..."
    tools_of "$tree"
    if [[ $tree == fusefat ]] && ! mount_fat "$(fat_key "$mode" "$scen")"; then
        return 0
    fi
    Ran[$mode:$scen:$tree]=1
    [[ $scen == onechange ]] && change_source "$tree"
    for tool in "${CellTools[@]}"; do
        key=$mode:$scen:$tree:$tool
        warmup=$Work/samples/warmup-$mode-$scen-$tree-$tool
        set_command "$tool" "$scen" "$tree" w "$mode"
        prepare_run "$scen"
        dst=$(local_path "$Dst")
        [[ $scen != first* && $tool != floor ]] && before=$(identity "$dst")
        : >"$warmup"
        run_once "$warmup" "$Work/log/$mode-$scen-$tree-$tool.err" "$mode"
        case $tool:${scen%sync} in
            floor:first) Note[$key]="data $(check_tree "$src" "$dst" 0)" ;;
            floor:*) Note[$key]="-" ;;
            *:first) Note[$key]=$(check_tree "$src" "$dst" "$(check_level "$tool" "$tree")") ;;
            *)
                after=$(identity "$dst")
                snap=$Work/dst/verified-$tool-$tree
                if [[ -f $snap ]]; then
                    # Every file changed since the last whole check, by the
                    # timed runs too, has its contents compared again.
                    changed=$(diff "$snap" <(echo "$after") | sed -n 's/^> //p' | cut -d' ' -f1 || true)
                    Note[$key]=$(check_tree "$src" "$dst" "$(check_level "$tool" "$tree")" "$changed")
                else
                    Note[$key]=$(check_tree "$src" "$dst" "$(check_level "$tool" "$tree")")
                fi
                if [[ ${Note[$key]} == ok ]]; then echo "$after" >"$snap"; else rm -f "$snap"; fi
                n=$(diff <(echo "$before") <(echo "$after") | grep -c '^>' || true)
                expect=0; [[ $scen == onechange ]] && expect=1
                [[ $n != "$expect" ]] && Note[$key]+="; FAIL: rewrote $n files, needed $expect" ;;
        esac
        read -r _ _ rc _ <"$warmup"
        [[ $rc != 0 ]] && Note[$key]+="; FAIL: exit $rc in warm-up (log/$mode-$scen-$tree-$tool.err)"
        if [[ $tree:$tool == fusefat:rsync ]] &&
            grep -v -e 'failed to set permissions' -e 'some files/attrs were not transferred' \
                "$Work/log/$mode-$scen-$tree-$tool.err" | grep -q .; then
            Note[$key]+="; FAIL: rsync reported more than permissions (log/$mode-$scen-$tree-$tool.err)"
        fi
        : >"$Work/samples/$mode-$scen-$tree-$tool"
    done
    for ((r = 0; r < Reps; r++)); do
        [[ $scen == onechange ]] && change_source "$tree"
        for ((i = 0; i < ${#CellTools[@]}; i++)); do
            k=$(( (i + r) % ${#CellTools[@]} ))
            tool=${CellTools[$k]}
            set_command "$tool" "$scen" "$tree" "r$r" "$mode"
            prepare_run "$scen"
            run_once "$Work/samples/$mode-$scen-$tree-$tool" /dev/null "$mode"
        done
    done
    [[ $scen == first* ]] && finish_first_row "$mode" "$tree" "$scen"
    return 0
}

# Gives every tool an up-to-date destination of case $1 for the re-runs when
# no first copy was timed: one untimed copy each. A failure here shows again
# in the re-run's check (files rewritten), and is listed.
make_sync_destinations() {
    local tree=$1 tool rc
    echo "  (untimed first copies of $tree for the re-runs)"
    tools_of "$tree"
    for tool in "${CellTools[@]}"; do
        [[ $tool == floor ]] && continue
        set_command "$tool" nochange "$tree"
        rm -rf --one-file-system "$Dst"
        mkdir "$Dst"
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
            mv "$Work/dst/first-warm-$tool-small-x" "$Work/dst/sync-$tool-small"
        done
        strace_report nochange
    } | tee "$Work/strace.txt"
    echo
    echo "Written to $Work/strace.txt"
    exit 0
fi

# ---- the runs ----------------------------------------------------------------

LoadStart=$(cut -d' ' -f1-3 /proc/loadavg)
TimeStart=$SECONDS
ShareNote=
if has share "${RunTrees[@]}" && [[ ${#RunModes[@]} -gt 0 ]]; then
    echo "Starting an sshd on 127.0.0.1 and mounting it with sshfs for the share case ..."
    if ! start_share; then
        echo "run.sh: share case NOT RUN: ${CaseSkip[share]}" >&2
        unmount_dir "$Work/mnt/share"
        RunTrees=("${RunTrees[@]/share/}")
    fi
fi
echo "Timing: $Reps repetitions per row after a warm-up, tools interleaved; modes: ${RunModes[*]:-none}."
for tree in "${RunTrees[@]}"; do
    [[ -z $tree ]] && continue
    [[ ${#RunModes[@]} == 0 ]] && break
    scens_of "$tree"
    if has first "${CaseScens[@]}"; then
        for mode in "${RunModes[@]}"; do run_cell "$mode" first "$tree"; done
    elif has nochange "${CaseScens[@]}" || has onechange "${CaseScens[@]}"; then
        make_sync_destinations "$tree"
    fi
    if has firstsync "${CaseScens[@]}"; then
        for mode in "${RunModes[@]}"; do run_cell "$mode" firstsync "$tree"; done
    fi
    for scen in nochange onechange; do
        has "$scen" "${CaseScens[@]}" || continue
        for mode in "${RunModes[@]}"; do run_cell "$mode" "$scen" "$tree"; done
    done
    root=$(local_path "${DstRoot[$tree]}/x")
    rm -rf --one-file-system "${root%/x}/sync-"*"-$tree" "$Work/dst/verified-"*"-$tree" "$Work/dst/floor-one.tmp"
done
take_down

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

# Median, max RSS and "!" (a failed row or check) of tool $4 in row mode $1,
# scenario $2, case $3; empty when that row or tool was not run.
med_of() { [[ -s $Work/samples/$1-$2-$3-$4 ]] && stats "$Work/samples/$1-$2-$3-$4" | cut -d' ' -f1 || true; }
rss_of() { [[ -s $Work/samples/$1-$2-$3-$4 ]] && stats "$Work/samples/$1-$2-$3-$4" | cut -d' ' -f4 || true; }
bad_of() {
    [[ -s $Work/samples/$1-$2-$3-$4 ]] || return 0
    [[ $(row_note "$1:$2:$3:$4" "$Work/samples/$1-$2-$3-$4") == *FAIL* ]] && echo '!'
    return 0
}

thousands() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }

work_label() {
    local what
    case $2 in
        first) what="first copy" ;; firstsync) what="first copy, then sync -f" ;;
        nochange) what="no change" ;; onechange) what="one file changed" ;;
    esac
    case $3 in warm) what+=", warm" ;; cold) what+=", cold" ;; cpu2) what+=", two CPUs" ;; esac
    case $1 in
        realtree) echo "real tree, $what" ;;
        share) echo "share (sshfs over loopback), $(thousands "$ShareFiles") files, $what" ;;
        fusefat) echo "FAT image through fusefat, $(thousands "$FatFiles") files, $what" ;;
        *) echo "benchmark tree $1, $what" ;;
    esac
}

# The target table's cell: "<ratio> met", "<ratio> MISSED" or "n/a".
judge() {
    local r=$1 limit=$2 bad=$3
    [[ -z $r || $r == - ]] && { echo "n/a (not run)"; return 0; }
    if awk -v r="$r" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then echo "$r$bad met"; else echo "$r$bad MISSED"; fi
}

# One target line: work $1, the ratio of tool $2 over tool $3 in row
# ($5, $6, $7) against limit $4.
target_line() {
    local work=$1 num=$2 den=$3 limit=$4 a b name
    a=$(med_of "$5" "$6" "$7" "$num")
    b=$(med_of "$5" "$6" "$7" "$den")
    case $den:$6:$7 in
        cp:first:fusefat) name="cp -r" ;; cp:first:*) name="cp -rp" ;; cp:*) name="cp -rup" ;;
        rsync:*:fusefat) name="rsync -rt" ;; rsync:*) name="rsync -a" ;;
        tresyn-j1:*) name="-j 1" ;; *) name=$den ;;
    esac
    [[ $num == tresyn-j1 ]] && name="(-j 1) $name"
    printf '  %-46s %-26s %s\n' "$work" "<= $limit x $name" \
        "$(judge "$([[ -n $a && -n $b ]] && ratio "$a" "$b")" "$limit" "$(bad_of "$5" "$6" "$7" "$num")$(bad_of "$5" "$6" "$7" "$den")")"
}

print_targets() {
    local mode scen tree a b r worst= wrow= over=0 n=0 ra=0 rb=0 x
    echo
    echo "== Targets (ratios of medians; ! a failed row or check)"
    target_line "real tree, no change, warm" tresyn cp 0.40 warm nochange realtree
    target_line "" tresyn rclone 0.40 warm nochange realtree
    target_line "real tree, no change, cold" tresyn cp 0.20 cold nochange realtree
    target_line "" tresyn rclone 0.60 cold nochange realtree
    target_line "real tree, first copy" tresyn cp 0.30 warm first realtree
    target_line "" tresyn rclone 0.80 warm first realtree
    if [[ -n $BaseBin ]]; then
        for mode in "${Modes[@]}"; do
            for scen in "${Scenarios[@]}"; do
                for tree in small big both; do
                    a=$(med_of "$mode" "$scen" "$tree" tresyn)
                    b=$(med_of "$mode" "$scen" "$tree" base)
                    [[ -n $a && -n $b ]] || continue
                    r=$(ratio "$a" "$b")
                    n=$((n + 1))
                    awk -v r="$r" 'BEGIN { exit !(r > 1.05) }' && over=$((over + 1))
                    if [[ -z $worst ]] || awk -v r="$r" -v w="$worst" 'BEGIN { exit !(r > w) }'; then
                        worst=$r
                        wrow="$tree $scen $mode"
                    fi
                done
            done
        done
        if [[ $n == 0 ]]; then
            printf '  %-46s %-26s %s\n' "benchmark tree (today's rows)" "<= 1.0 x base" "n/a (not run)"
        else
            printf '  %-46s %-26s %s\n' "benchmark tree (today's rows)" "<= 1.0 x base (+5 %)" \
                "worst $worst ($wrow), $over of $n rows over 1.05: $([[ $over == 0 ]] && echo met || echo MISSED)"
        fi
    else
        printf '  %-46s %-26s %s\n' "benchmark tree (today's rows)" "<= 1.0 x base" "n/a (give --baseline OLD-BINARY)"
    fi
    target_line "share, first copy" tresyn cp 0.50 warm first share
    target_line "" tresyn rclone 1.0 warm first share
    target_line "fusefat, first copy" tresyn tresyn-j1 1.0 warm first fusefat
    target_line "" tresyn-j1 rsync 1.0 warm first fusefat
    for mode in "${!FatFsck[@]}"; do
        printf '  %-46s %-26s %s\n' "" "image clean ($mode)" "${FatFsck[$mode]}"
    done
    x=0
    for tree in "${RunTrees[@]}"; do
        [[ -z $tree ]] && continue
        scens_of "$tree"
        for scen in "${CaseScens[@]}"; do
            [[ -n ${Ran[cpu2:$scen:$tree]:-} ]] || continue
            case $tree in realtree) a="real tree" ;; small | big | both) a="tree $tree" ;; *) a=$tree ;; esac
            target_line "two CPUs: $a, $(work_label x "$scen" - | sed 's/^benchmark tree x, //')" \
                tresyn cp 1.0 cpu2 "$scen" "$tree"
            x=1
        done
    done
    [[ $x == 0 ]] && printf '  %-46s %-26s %s\n' "two CPUs, every case" "<= 1.0 x cp" "n/a (not run)"
    for mode in "${Modes[@]}"; do
        for scen in first nochange; do
            a=$(rss_of "$mode" "$scen" realtree tresyn)
            b=$(rss_of "$mode" "$scen" realtree tresyn-j1)
            [[ -n $a && -n $b ]] || continue
            (( a > ra )) && ra=$a
            (( b > rb )) && rb=$b
        done
    done
    if (( ra > 0 && rb > 0 )); then
        printf '  %-46s %-26s %s\n' "memory: max RSS on the real tree" "<= 2.0 x -j 1" \
            "$(judge "$(ratio "$ra" "$rb")" 2.0 "") ($ra KiB against $rb KiB)"
    else
        printf '  %-46s %-26s %s\n' "memory: max RSS on the real tree" "<= 2.0 x -j 1" "n/a (not run)"
    fi
}

{
    echo "tresyn benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$([[ $Quick == 1 ]] && echo ', QUICK trees')"
    echo "tresyn $TresynId, $(cp --version | head -1), $(rsync --version | head -1 | awk '{print "rsync", $3}')$([[ $HaveRclone == 1 ]] && echo ", $(rclone version 2>/dev/null | head -n 1)")"
    [[ -n $BaseBin ]] && echo "base: $BaseBin"
    echo "kernel $(uname -r), $(nproc) CPUs, $(findmnt -n -o FSTYPE --target "$Work" 2>/dev/null || echo '?') at $Work;" \
        "load average $LoadStart at start, $(cut -d' ' -f1-3 /proc/loadavg) at end; $((SECONDS - TimeStart)) s of runs"
    for t in "${RunTrees[@]}"; do
        [[ -z $t ]] && continue
        printf '  %-8s %6d files, %s' "$t" "${TreeFiles[$t]}" "$(human_bytes "${TreeBytes[$t]}")"
        case $t in
            realtree) printf ': %s' "$RealNote" ;;
            share) printf ', copied onto %s' "$ShareNote" ;;
            fusefat) printf ', copied onto a FAT image (mkfs.vfat) through fusefat -o rw+, a fresh image a row' ;;
        esac
        printf '\n'
    done
    for t in "${Trees[@]}"; do
        [[ -n ${CaseSkip[$t]:-} ]] && echo "NOT RUN: $t case: ${CaseSkip[$t]}"
    done
    for m in "${Missing[@]}"; do echo "missing: $m"; done
    echo "$Reps timed runs per row after a warm-up; tools interleaved. Wall time in seconds, max RSS in KiB"
    echo "(largest over the runs). x peer: the tool's median over the best peer's (cp, rsync, rclone); x floor:"
    echo "over the floor's. check: destination against source after the warm-up (names, sizes, contents, times"
    echo "to the second, permission bits; not the bits for rclone, only names, sizes and contents on FAT;"
    echo "re-runs also count files rewritten). ! marks a failure. Every first copy goes into a fresh directory."
    echo "Commands: tresyn -r -R -m 'SRC/*' DST/ | cp -rp SRC/. DST/ (re-runs: cp -rup; FAT: cp -r) |"
    echo "  rsync -a SRC/ DST/ (FAT: rsync -rt) | rclone copy --transfers 8 --checkers 8 SRC DST;"
    echo "  first copy, then sync -f: each of them followed by sync -f DST, timed together"
    echo "Floors: first copy: $(describe_floor first); no-change: $(describe_floor nochange);"
    echo "  one changed: $(describe_floor onechange)"
    [[ -n $JobsNote ]] && echo "NOTE: $JobsNote"
    for mode in "${Modes[@]}"; do
        [[ -n ${ModeSkip[$mode]:-} ]] && echo "NOT RUN: $mode rows ($(mode_title "$mode")): ${ModeSkip[$mode]}"
    done
    for p in "${Problems[@]}"; do echo "! $p"; Failures=$((Failures + 1)); done
    for mode in "${!FatFsck[@]}"; do
        if [[ ${FatFsck[$mode]} == clean ]]; then
            echo "fusefat image of the $mode row: fsck.vfat -n clean"
        else
            echo "! fusefat image of the $mode row: ${FatFsck[$mode]} (log/fsck-$mode.txt)"
            [[ -n ${FatBlame[$mode]:-} ]] && echo "!   each tool's copy alone: ${FatBlame[$mode]}"
            Failures=$((Failures + 1))
        fi
    done

    for mode in "${RunModes[@]}"; do
        for scen in "${Scenarios[@]}"; do
            any=0
            for tree in "${RunTrees[@]}"; do [[ -n $tree && -n ${Ran[$mode:$scen:$tree]:-} ]] && any=1; done
            [[ $any == 1 ]] || continue
            echo
            echo "== $(mode_title "$mode"): $(scenario_title "$scen")"
            printf '  %-8s %-9s %8s %8s %8s %8s %7s %7s  %s\n' case tool median min max maxRSS 'x peer' 'x floor' check
            for tree in "${RunTrees[@]}"; do
                [[ -n $tree && -n ${Ran[$mode:$scen:$tree]:-} ]] || continue
                tools_of "$tree"
                declare -A Med=()
                for tool in "${CellTools[@]}"; do
                    read -r med _ _ _ _ _ < <(stats "$Work/samples/$mode-$scen-$tree-$tool")
                    Med[$tool]=$med
                done
                best=$(for tool in cp rsync rclone; do echo "${Med[$tool]:-}"; done | grep . | sort -g | head -n 1)
                for tool in "${CellTools[@]}"; do
                    file=$Work/samples/$mode-$scen-$tree-$tool
                    read -r med min max mem _ _ < <(stats "$file")
                    note=$(row_note "$mode:$scen:$tree:$tool" "$file")
                    mark=" "; [[ $note == *FAIL* ]] && { mark="!"; Failures=$((Failures + 1)); }
                    peer="" flr=""
                    if [[ $tool == tresyn* || $tool == base ]]; then
                        peer=$(ratio "$med" "$best")
                        [[ -n ${Med[floor]:-} ]] && flr=$(ratio "$med" "${Med[floor]}")
                    fi
                    printf '%s %-8s %-9s %8.3f %8.3f %8.3f %8d %7s %7s  %s\n' "$mark" "$tree" "$tool" \
                        "$med" "$min" "$max" "$mem" "$peer" "$flr" "$note"
                done
            done
        done
    done

    # Ratios of medians, every mode side by side.
    echo
    echo "== Ratios of medians (below 1.00: tresyn faster; ! a failed row or check; n/a: not run;"
    echo "   - : tool left out). t = tresyn as built, j1 = tresyn -j 1; cp is cp -rp for first copies"
    echo "   (cp -r on FAT), cp -rup for re-runs; rsync is rsync -a (rsync -rt on FAT)."
    printf '  %-9s %-8s' scenario case
    for mode in "${Modes[@]}"; do printf ' | %-22s' "$mode"; done
    printf '\n  %-9s %-8s' "" ""
    for mode in "${Modes[@]}"; do printf ' | %6s %7s %6s ' t/cp t/rsync j1/cp; done
    printf '\n'
    for scen in "${Scenarios[@]}"; do
        for tree in "${RunTrees[@]}"; do
            [[ -z $tree ]] && continue
            scens_of "$tree"
            has "$scen" "${CaseScens[@]}" || continue
            tools_of "$tree"
            printf '  %-9s %-8s' "$scen" "$tree"
            for mode in "${Modes[@]}"; do
                if [[ -z ${Ran[$mode:$scen:$tree]:-} ]]; then
                    printf ' | %6s %7s %6s ' n/a n/a n/a
                    continue
                fi
                declare -A Med=() Bad=()
                for tool in "${CellTools[@]}"; do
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

    # The same medians in the shape of the engine's targets table.
    echo
    echo "== Side by side (medians of $Reps; tresyn's ratio over cp; ! a failed row or check)"
    echo
    echo "| work | cp | rsync | rclone (8 transfers, 8 checkers) | tresyn | tresyn -j 1 |"
    echo "|---|---|---|---|---|---|"
    for tree in "${RunTrees[@]}"; do
        [[ -z $tree ]] && continue
        scens_of "$tree"
        for scen in "${CaseScens[@]}"; do
            for mode in "${RunModes[@]}"; do
                [[ -n ${Ran[$mode:$scen:$tree]:-} ]] || continue
                line="| $(work_label "$tree" "$scen" "$mode") |"
                for tool in cp rsync rclone tresyn tresyn-j1; do
                    med=$(med_of "$mode" "$scen" "$tree" "$tool")
                    if [[ -z $med ]]; then line+=" |"; continue; fi
                    cell=$(awk -v m="$med" 'BEGIN { printf (m < 1 ? "%.3f s" : "%.2f s"), m }')$(bad_of "$mode" "$scen" "$tree" "$tool")
                    if [[ $tool == tresyn ]]; then
                        c=$(med_of "$mode" "$scen" "$tree" cp)
                        [[ -n $c ]] && cell+=" ($(ratio "$med" "$c") x cp)"
                    fi
                    [[ $tool == cp && $tree == fusefat ]] && cell+=" (cp -r)"
                    [[ $tool == rsync && $tree == fusefat ]] && cell+=" (-rt)"
                    line+=" $cell |"
                done
                echo "$line"
            done
        done
    done

    print_targets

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
