#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one, from its seed corpus
# fuzz/corpus/<target>/, for a number of executions or of seconds. Prints
# per target the executions, libFuzzer's coverage figures (cov: the code
# edges reached, ft: the features) and the crashes, and exits non-zero when
# any target crashed, leaked, hung or could not run.
#
# Seeds named crash-* are inputs that once made a target fail: each is run
# on its own first, and one that still fails counts as a crash of its
# target; the fuzzing itself starts from the other seeds. New crash, leak
# and timeout inputs land in <build>/fuzz/artifacts/<target>/, the inputs
# the run added to the corpus in <build>/fuzz/work/<target>/.
#
# usage: scripts/fuzz.sh [--runs N | --seconds N [--keep-going]] [--target NAME]...
#                        [--jobs N] [--results FILE] [--list]
#   --runs N      executions per target, seeds included (default 2000)
#   --seconds N   fuzz each target for N seconds instead
#   --keep-going  with --seconds: go on after a crash (libFuzzer's fork mode,
#                 each failing input kept), so that one open fault does not
#                 end a long run; the crashes column counts the inputs kept
#                 (fork mode's cov and ft are its own merged figures, larger
#                 than a plain run's)
#   --target NAME only this target (repeatable); --list shows them
#   --results F   also write one line per target to F:
#                 "<target> pass|fail|skip <executions> <cov> <ft> <crashes>"
# A target that needs X and finds no display is skipped; without $DISPLAY
# the script starts an Xvfb of its own.
# The environment variable NPORX_BUILD_ROOT moves the build folder
# (default build/, the fuzz build is build/fuzz); CC and CXX choose other
# clang compilers than clang-14.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib/xvfb.sh
source "$repo/scripts/lib/xvfb.sh"

usage() {
    echo "usage: scripts/fuzz.sh [--runs N | --seconds N [--keep-going]] [--target NAME]... [--jobs N] [--results FILE] [--list]"
}

runs=2000
seconds=
targets=()
jobs=$(nproc)
results_file=
list_only=false
keep_going=false
number() { [[ "${1:-}" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: $2 needs a number" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) number "${2:-}" --runs; runs=$2; seconds=; shift 2 ;;
        --seconds) number "${2:-}" --seconds; seconds=$2; shift 2 ;;
        --target) [ -n "${2:-}" ] || { echo "fuzz.sh: --target needs a name" >&2; exit 2; }
            targets+=("$2"); shift 2 ;;
        --jobs) number "${2:-}" --jobs; jobs=$2; shift 2 ;;
        --results) [ -n "${2:-}" ] || { echo "fuzz.sh: --results needs a file" >&2; exit 2; }
            results_file=$2; shift 2 ;;
        --list) list_only=true; shift ;;
        --keep-going) keep_going=true; shift ;;
        -h | --help) usage; exit 0 ;;
        *) echo "fuzz.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
done

all_targets=()
for source in "$repo"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    all_targets+=("${name%_fuzz}")
done
if $keep_going && [ -z "$seconds" ]; then
    echo "fuzz.sh: --keep-going needs --seconds" >&2
    exit 2
fi
if $list_only; then
    printf '%s\n' "${all_targets[@]}"
    exit 0
fi
if [ ${#targets[@]} -eq 0 ]; then
    targets=("${all_targets[@]}")
fi
for target in "${targets[@]}"; do
    if [[ " ${all_targets[*]} " != *" $target "* ]]; then
        echo "fuzz.sh: no such target: $target (there are: ${all_targets[*]})" >&2
        exit 2
    fi
done

build_root=${NPORX_BUILD_ROOT:-$repo/build}
dir=$build_root/fuzz
mkdir -p "$dir" || exit 1
[ -z "$results_file" ] || : >"$results_file"

# --- build ---------------------------------------------------------------------
cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}
if ! command -v "$cxx" >/dev/null || ! command -v "$cc" >/dev/null; then
    echo "fuzz.sh: $cc/$cxx not found; scripts/setup.sh installs clang-14 and its fuzzer runtime" >&2
    exit 2
fi
if ! cmake -S "$repo/fuzz" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    >"$dir/configure.log" 2>&1; then
    tail -n 30 "$dir/configure.log"
    echo "fuzz.sh: configuring failed (see $dir/configure.log)" >&2
    exit 2
fi
if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E 'error|Error' "$dir/build.log" | head -n 40
    echo "fuzz.sh: building failed (see $dir/build.log)" >&2
    exit 2
fi

# --- sanitizer settings ----------------------------------------------------------
# LeakSanitizer stops the process to scan it (ptrace); where that is not
# allowed it dies, so leaks are looked for only where a probe shows it works.
leak_check_works() {
    local probe=$dir/lsan-probe
    printf '#include <stdlib.h>\nint main(void) { void *volatile p = malloc(7); p = 0; return 0; }\n' >"$probe.c"
    "$cc" -fsanitize=address -g -o "$probe" "$probe.c" >"$probe.log" 2>&1 || return 1
    ASAN_OPTIONS=detect_leaks=1:exitcode=23 "$probe" >>"$probe.log" 2>&1
    [ $? -eq 23 ] && grep -q 'detected memory leaks' "$probe.log"
}
detect_leaks=0
leak_check_works && detect_leaks=1
# strict_memcmp=0: see fuzz/support/fuzz_support.cpp (libX11's quark table).
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=$detect_leaks:strict_memcmp=0:detect_stack_use_after_return=1:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1"
export LSAN_OPTIONS="suppressions=$repo/tests/lsan.supp:print_suppressions=0"

# The targets' private folders (fuzz/support): a crashed target leaves its
# own behind, so they live here and go at the next run.
export TMPDIR=$dir/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" || exit 1

# --- the X server ----------------------------------------------------------------
# Targets that need X use $DISPLAY; without one, a private Xvfb is started.
# (The registry target works on a window of its own, never on the root
# window's registry of a browser on that display.)
trap stop_xvfb EXIT
trap 'stop_xvfb; exit 130' INT
trap 'stop_xvfb; exit 143' TERM
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    start_xvfb "$dir" || true
fi

# --- one target -----------------------------------------------------------------
# The last figure of a libFuzzer status line ("#123 DONE cov: 91 ft: 170 ...").
status_figure() { # status_figure LOG NAME
    grep -oE "[[:space:]]$2: [0-9]+" "$1" | tail -n 1 | grep -oE '[0-9]+' || echo 0
}

failures=0
printf '%-12s %12s %8s %8s %8s  %s\n' target executions cov ft crashes result
run_target() {
    local target=$1 program=$dir/${1}_fuzz corpus=$repo/fuzz/corpus/$1
    local work=$dir/work/$target artifacts=$dir/artifacts/$target log=$dir/$target.log
    local crashes=0 notes=() status executions cov ft
    rm -rf "$work" "$artifacts"
    mkdir -p "$work" "$artifacts"
    : >"$log"

    # Inputs kept from earlier faults, each on its own.
    local seed
    for seed in "$corpus"/crash-*; do
        [ -f "$seed" ] || continue
        if ! "$program" "$seed" >>"$log" 2>&1; then
            crashes=$((crashes + 1))
            notes+=("still fails: fuzz/corpus/$target/$(basename "$seed")")
        fi
    done
    # The seeds without them, copied so that the committed corpus stays as it is.
    for seed in "$corpus"/*; do
        [ -f "$seed" ] && [[ "$(basename "$seed")" != crash-* ]] && cp "$seed" "$work/"
    done

    local limit=(-runs="$runs")
    [ -n "$seconds" ] && limit=(-max_total_time="$seconds")
    $keep_going && limit+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    "$program" "${limit[@]}" -timeout=20 -rss_limit_mb=2048 -detect_leaks="$detect_leaks" \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" >>"$log" 2>&1 </dev/null
    status=$?
    if $keep_going; then
        # Fork mode's status lines: "#68608: cov: 117 ft: 112 corp: 22 ..."
        executions=$(grep -oE '^#[0-9]+: cov:' "$log" | tail -n 1 | grep -oE '[0-9]+')
    else
        executions=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$')
    fi
    executions=${executions:-0}
    cov=$(status_figure "$log" cov)
    ft=$(status_figure "$log" ft)
    local artifact kept=0
    for artifact in "$artifacts"/*; do
        [ -f "$artifact" ] || continue
        crashes=$((crashes + 1))
        kept=$((kept + 1))
        [ "$kept" -le 5 ] && notes+=("new: $artifact")
    done
    [ "$kept" -gt 5 ] && notes+=("and $((kept - 5)) more in $artifacts")
    if [ "$status" -ne 0 ] && [ "$crashes" -eq 0 ]; then
        crashes=1
        notes+=("exit status $status (see $log)")
    fi

    local result=pass
    if [ "$crashes" -eq 0 ] && grep -q '^fuzz target skipped:' "$log"; then
        result=skip
        notes+=("$(grep '^fuzz target skipped:' "$log" | head -n 1)")
    elif [ "$crashes" -gt 0 ] || [ "$executions" -eq 0 ]; then
        result=fail
        failures=$((failures + 1))
    fi
    printf '%-12s %12s %8s %8s %8s  %s\n' "$target" "$executions" "$cov" "$ft" "$crashes" "$result"
    local note
    for note in "${notes[@]}"; do
        echo "    $note"
    done
    [ "$result" != fail ] || echo "    log: $log"
    [ -z "$results_file" ] || echo "$target $result $executions $cov $ft $crashes" >>"$results_file"
}

for target in "${targets[@]}"; do
    run_target "$target"
done
if [ "$detect_leaks" -eq 0 ]; then
    echo "(LeakSanitizer does not work here; the targets' own block counts still check the browser's memory)"
fi
[ "$failures" -eq 0 ]
