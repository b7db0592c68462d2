#!/usr/bin/env bash
# Builds the plug-in optimised (Release, in a build folder of its own),
# runs every benchmark against an Xvfb it starts itself and prints each
# benchmark's own report, then one table of all figures: what was measured,
# its anchor measured in the same run, their ratio, the goal and a verdict.
#
#   scripts/perf.sh                 amd64: build/perf-native
#   scripts/perf.sh --arch armhf    the armhf build under qemu-arm:
#                                   build/perf-armhf (and build/perf-native
#                                   for the stand-in engine, which runs
#                                   natively as in the armhf tests)
#
# bench_launch_cost runs twice: as it is, and under nporx-old-kernel
# (launch_cost_old_kernel), where pidfds, clone3 and close_range are refused
# as on Linux 4.19, the kernel of many ARM devices: the engine start on its
# fallbacks, at the browser's descriptor limit.
#
# bench_machine_size needs root: it fills a /tmp of its own and starts
# thousands of processes, and times every browser call of a page as that
# machine's size grows.
#
# Under the emulator times say nothing of a real ARM machine: rows whose
# goal is a time show their ratio and the verdict "ratio only"; counts
# (requests, round trips, repaints) are judged as on amd64.
#
# Exits non-zero when a benchmark could not be built or did not run to its
# end; a goal that is not met shows as NOT MET in the table. Logs:
# build/perf-<arch>/build.log and bench-<name>.log; the table also goes to
# build/perf-<arch>/perf-table.txt. NPORX_BUILD_ROOT moves the build folders.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib/xvfb.sh
source "$repo/scripts/lib/xvfb.sh"

usage() { echo "usage: scripts/perf.sh [--arch native|armhf] [--jobs N]"; }

arch=native
jobs=$(nproc)
while [ $# -gt 0 ]; do
    case "$1" in
        --arch)
            case "${2:-}" in
                native | armhf) arch=$2 ;;
                *) echo "perf.sh: unknown architecture: ${2:-}" >&2; usage >&2; exit 2 ;;
            esac
            shift 2 ;;
        --jobs)
            [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "perf.sh: --jobs needs a number" >&2; exit 2; }
            jobs=$2
            shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) echo "perf.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
done

build_root=${NPORX_BUILD_ROOT:-$repo/build}
native_dir=$build_root/perf-native
work_dir=$build_root/perf-$arch
mkdir -p "$native_dir" "$work_dir" || exit 1

# The benchmarks, in the order of the table. A program that is not there
# is skipped with a note.
benches=(launch_cost launch_cost_old_kernel call_costs click_to_embed engine_watch window_search
    maps_scan checksum_throughput memory machine_size)

# --- building -------------------------------------------------------------------
# Only what the figures need: the plug-in, the stand-in engine and the
# benchmark programs (not the host program or the tests).
configure_and_build() {
    local dir=$1
    shift
    {
        cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNPORX_BUILD_TESTS=OFF \
            -DNPORX_BUILD_TOOLS=ON -DNPORX_BUILD_BENCH=ON "$@" || return 1
        local targets
        mapfile -t targets < <(cmake --build "$dir" --target help |
            grep -o '\bbench_[a-z0-9_]*' | grep -v '^bench_x_relay$' | sort -u)
        cmake --build "$dir" -j"$jobs" --target nporx orxeng nporx-old-kernel "${targets[@]}"
    } >"$dir/build.log" 2>&1
}

echo "perf: building $arch (Release) in $work_dir"
if ! configure_and_build "$native_dir"; then
    tail -n 30 "$native_dir/build.log"
    echo "perf: the native build failed; see $native_dir/build.log" >&2
    exit 1
fi
if [ "$arch" = armhf ]; then
    if ! configure_and_build "$work_dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/armhf-toolchain.cmake"; then
        tail -n 30 "$work_dir/build.log"
        echo "perf: the armhf build failed; see $work_dir/build.log" >&2
        exit 1
    fi
fi

# --- the X server -----------------------------------------------------------------
trap stop_xvfb EXIT
if ! start_xvfb "$work_dir"; then
    echo "perf: Xvfb did not start" >&2
    exit 1
fi

# --- running ------------------------------------------------------------------------
# Every benchmark runs the native stand-in engine; the armhf programs run
# under the same emulator words as the armhf tests.
export NPORX_ENGINE_PATH=$native_dir/tools/engine/orxeng
runner=()
if [ "$arch" = armhf ]; then
    runner=(qemu-arm -L /)
    export NPORX_BENCH_EMULATED=1
    export NPORX_HOST_EMULATOR="qemu-arm -L /"
else
    unset NPORX_BENCH_EMULATED
fi

# Times need an otherwise idle machine: say how busy it was.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cpus=$(nproc)
if awk -v load="${load_before%% *}" -v cpus="$cpus" 'BEGIN { exit !(load > cpus / 2) }'; then
    echo "perf: the machine is busy (load average $load_before on $cpus processors): times will be high and vary"
fi

failed=0
figures=$work_dir/figures.tsv
: >"$figures"

# bench_maps_scan prints its own table: its rows become figures here.
maps_scan_figures() {
    awk -v OFS='\t' '
        $1 ~ /^[0-9]+$/ && NF >= 6 {
            ratio = $5 + 0
            printf "FIGURE\tmemory-map scan, %s mappings\t%s ms\tone sequential read %s ms\t%.2f\t<= 2x read\t%s\n",
                $1, $4, $3, ratio, (ratio <= 2.0 ? "met" : "NOT MET")
        }' "$1"
}

# bench_window_search prints one row per tree: N, D, the walk's trips,
# (time) and ms, the search's trips, (time) and ms, D + 1, two ratios and
# its verdict, the columns parted by "|".
window_search_figures() {
    awk '
        $1 ~ /^[0-9]+$/ && $3 == "|" && NF >= 17 {
            verdict = ($0 ~ /goal met/ && $0 !~ /another window/) ? "met" : "NOT MET"
            ratio = ($4 > 0) ? $8 / $4 : -1
            printf "FIGURE\twindow search, %s windows, depth %s\t%s rt, %s ms\trecursive walk %s rt, %s ms\t%s\t<= D+1 = %s rt, same window\t%s\n",
                $1, $2, $8, $10, $4, $6, (ratio < 0 ? "-" : sprintf("%.3f", ratio)), $12, verdict
        }' "$1"
}

for name in "${benches[@]}"; do
    program=$work_dir/bench/bench_$name
    log=$work_dir/bench-$name.log
    # The filter of the old kernel is the native program's: under it the
    # emulator's own calls are refused, and with them the emulated ones.
    under=()
    if [ "$name" = launch_cost_old_kernel ]; then
        program=$work_dir/bench/bench_launch_cost
        under=("$native_dir/nporx-old-kernel")
    fi
    echo
    echo "=== bench_$name ==="
    if [ ! -x "$program" ] || { [ ${#under[@]} -gt 0 ] && [ ! -x "${under[0]}" ]; }; then
        echo "(not built in this tree: skipped)"
        printf 'FIGURE\t%s\tnot built in this tree\t-\t-\t-\tmissing\n' "$name" >>"$figures"
        continue
    fi
    "${under[@]}" "${runner[@]}" "$program" >"$log" 2>&1
    status=$?
    grep -v '^FIGURE' "$log"
    if [ "$name" = maps_scan ]; then
        # Its exit status is its own verdict on the goal, shown in the table.
        maps_scan_figures "$log" >>"$figures"
        [ "$status" -le 1 ] || { failed=$((failed + 1)); echo "(exit status $status)"; }
        continue
    fi
    if [ "$name" = window_search ]; then
        window_search_figures "$log" >>"$figures"
    fi
    if grep -q '^FIGURE' "$log"; then
        grep '^FIGURE' "$log" >>"$figures"
    elif [ "$name" != window_search ] || ! grep -q 'window search' "$figures"; then
        printf 'FIGURE\t%s\tsee its report above\t-\t-\t-\t-\n' "$name" >>"$figures"
    fi
    if [ "$status" -ne 0 ]; then
        failed=$((failed + 1))
        echo "(exit status $status)"
    fi
done

# --- the table ----------------------------------------------------------------------
table=$work_dir/perf-table.txt
{
    echo "Performance figures, $arch$([ "$arch" = armhf ] && echo ' under qemu-arm (ratios only for times)'), $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "load average before: $load_before ($cpus processors); after: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    {
        printf 'figure\tmeasured\tanchor (same run)\tratio\tgoal\tverdict\n'
        cut -f2- "$figures"
    } | column -t -s $'\t'
    echo
    met=$(awk -F'\t' '$7 == "met"' "$figures" | wc -l)
    missed=$(awk -F'\t' '$7 == "NOT MET"' "$figures" | wc -l)
    echo "goals met: $met, not met: $missed"
} >"$table"
echo
echo "=== performance table ==="
cat "$table"

if [ "$failed" -gt 0 ]; then
    echo "perf: $failed benchmark(s) did not run to their end" >&2
    exit 1
fi
exit 0
