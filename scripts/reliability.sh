#!/usr/bin/env bash
# Prints every reliability figure as one table:
#   fuzz   executions, coverage and crashes per fuzz target (scripts/fuzz.sh)
#   soak   the soak program's figures (tools/soak): lifecycles done, heap,
#          descriptors and X resources before and after, files, engines and
#          root-window properties left
#   fault  the fault tests (ctest label "fault", suites Fault...) passed, per
#          suite
# Builds what it runs in the folders scripts/test.sh uses (native, and armhf
# with --armhf), starts an Xvfb of its own for the fault tests and the fuzz
# targets that need X; the soak runs on an Xvfb of its own. Every row ends
# in a verdict; the last line is "reliability: ok" when all rows are ok, and
# the script exits non-zero otherwise.
#
# usage: scripts/reliability.sh [--short] [--fuzz-seconds N | --fuzz-runs N |
#                               --fuzz-results FILE | --no-fuzz]
#                               [--soak-args "ARGS"] [--armhf] [--jobs N]
#   (default)            every fuzz target for 60 seconds; the soak's full
#                        counts: 10,000 embedded and 1,000 full-page
#                        lifecycles, 1,000 browser-process restarts (about
#                        25 minutes); the native fault tests
#   --short              2,000 executions per fuzz target; a soak of 300
#                        embedded, 30 full-page lifecycles and 30 restarts
#   --fuzz-results FILE  no fuzzing: the rows of an earlier
#                        "scripts/fuzz.sh --results FILE" run
#   --soak-args "ARGS"   words for nporx-soak after the counts (for instance
#                        "--embedded 2000"; see nporx-soak --help)
#   --armhf              the fault tests of the armhf build too, under qemu-arm
# Logs and the table: <build root>/reliability/. NPORX_BUILD_ROOT moves the
# build folders (default build/).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib/xvfb.sh
source "$repo/scripts/lib/xvfb.sh"

usage() {
    echo "usage: scripts/reliability.sh [--short] [--fuzz-seconds N | --fuzz-runs N | --fuzz-results FILE | --no-fuzz] [--soak-args \"ARGS\"] [--armhf] [--jobs N]"
}

number() { [[ "${1:-}" =~ ^[1-9][0-9]*$ ]] || { echo "reliability.sh: $2 needs a number" >&2; exit 2; }; }
fuzz_limit=(--seconds 60)
fuzz_results_in=
run_fuzz=true
soak_counts=(--embedded 10000 --full-page 1000 --restarts 1000)
soak_args=
armhf=false
jobs=$(nproc)
while [ $# -gt 0 ]; do
    case "$1" in
        --short)
            fuzz_limit=(--runs 2000)
            soak_counts=(--embedded 300 --full-page 30 --restarts 30)
            shift ;;
        --fuzz-seconds) number "${2:-}" --fuzz-seconds; fuzz_limit=(--seconds "$2"); shift 2 ;;
        --fuzz-runs) number "${2:-}" --fuzz-runs; fuzz_limit=(--runs "$2"); shift 2 ;;
        --fuzz-results)
            [ -f "${2:-}" ] || { echo "reliability.sh: --fuzz-results needs a file" >&2; exit 2; }
            fuzz_results_in=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
            shift 2 ;;
        --no-fuzz) run_fuzz=false; shift ;;
        --soak-args) soak_args=${2:-}; shift 2 ;;
        --armhf) armhf=true; shift ;;
        --jobs) number "${2:-}" --jobs; jobs=$2; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) echo "reliability.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
done

build_root=${NPORX_BUILD_ROOT:-$repo/build}
out=$build_root/reliability
mkdir -p "$out" || exit 1
table=$out/reliability-table.txt
rows=$out/rows.tsv
: >"$rows"
started=$SECONDS

note() { echo "reliability: $*" >&2; }
# row AREA WHAT FIGURE VERDICT
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$rows"; }

# --- building -------------------------------------------------------------------
# The same folders and settings as scripts/test.sh's native and armhf flavours.
build() { # build FLAVOUR [CMAKE ARGS...]
    local flavour=$1 dir=$build_root/$1
    shift
    mkdir -p "$dir"
    note "building $flavour in $dir"
    if ! cmake -S "$repo" -B "$dir" "$@" >"$dir/configure.log" 2>&1 ||
        ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
        note "$flavour: the build failed (see $dir/configure.log, $dir/build.log)"
        return 1
    fi
}

# --- the X server ----------------------------------------------------------------
soak_pid=
stop_all() {
    [ -z "$soak_pid" ] || kill "$soak_pid" 2>/dev/null
    stop_xvfb
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM

# --- the soak ----------------------------------------------------------------------
start_soak() {
    local dir=$build_root/native
    # shellcheck disable=SC2086 # the extra words are meant to be split
    "$dir/tools/soak/nporx-soak" --own-display --plugin "$dir/src/nporx.so" \
        --engine "$dir/tools/engine/orxeng" --file "$repo/data/sample.orx" \
        "${soak_counts[@]}" $soak_args --progress 1000 --figures "$out/soak-figures.tsv" \
        >"$out/soak.log" 2>&1 </dev/null &
    soak_pid=$!
}

finish_soak() {
    local status
    wait "$soak_pid"
    status=$?
    soak_pid=
    if [ ! -s "$out/soak-figures.tsv" ]; then
        row soak "the soak program" "gave no figures (exit $status, see $out/soak.log)" FAILED
        return
    fi
    local what figure verdict
    while IFS=$'\t' read -r what figure verdict; do
        row soak "$what" "$figure" "$verdict"
    done <"$out/soak-figures.tsv"
    if [ "$status" -ne 0 ] && ! grep -qv $'\tok$' "$out/soak-figures.tsv"; then
        row soak "the soak program" "exit $status (see $out/soak.log)" FAILED
    fi
}

# --- the fault tests -----------------------------------------------------------------
fault_tests() { # fault_tests FLAVOUR
    local flavour=$1 dir=$build_root/$1 log=$out/fault-$1.log
    (
        if [ "$flavour" = armhf ]; then
            # As in scripts/test.sh: the armhf library starts the native
            # engine; the host runs behind the emulator.
            export NPORX_ENGINE_PATH=$build_root/native/tools/engine/orxeng
            export NPORX_HOST_EMULATOR="qemu-arm -L /"
        fi
        cd "$dir" && ctest -L fault -j "$jobs" --output-on-failure --no-tests=error
    ) >"$log" 2>&1
    # " 3/32 Test #279: FaultHome.Copy.../Unset  # GetParam() = Unset ....   Passed    0.77 sec"
    # (a failure: "...***Failed    0.5 sec")
    local counts
    counts=$(sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([A-Za-z0-9_]+)\..*[. ]\**([A-Za-z]+)[^.]* +[0-9.]+ sec$/\1 \2/p' "$log" |
        awk '{ total[$1]++; if ($2 == "Passed") passed[$1]++ }
             END { for (s in total) printf "%s %d %d\n", s, passed[s] + 0, total[s] }' | sort)
    if [ -z "$counts" ]; then
        row fault "fault tests ($flavour)" "none ran (see $log)" FAILED
        return
    fi
    local suite passed total all_passed=0 all=0
    while read -r suite passed total; do
        row fault "$suite ($flavour)" "$passed of $total passed" \
            "$([ "$passed" -eq "$total" ] && echo ok || echo FAILED)"
        all_passed=$((all_passed + passed))
        all=$((all + total))
    done <<<"$counts"
    row fault "all fault tests ($flavour)" "$all_passed of $all passed" \
        "$([ "$all_passed" -eq "$all" ] && echo ok || echo FAILED)"
}

# --- the fuzz targets ----------------------------------------------------------------
fuzz_rows() { # fuzz_rows RESULTS
    local target result executions cov ft crashes verdict
    while read -r target result executions cov ft crashes; do
        case "$result" in
            pass) verdict=ok ;;
            skip) verdict=SKIPPED ;;
            *) verdict=FAILED ;;
        esac
        row fuzz "$target" "$executions executions, $crashes crashes (cov $cov, ft $ft)" "$verdict"
    done <"$1"
}

# --- the run -----------------------------------------------------------------------
native_built=true
build native || native_built=false
armhf_built=false
if $armhf && $native_built &&
    build armhf -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/armhf-toolchain.cmake"; then
    armhf_built=true
fi

if $native_built; then
    note "soak: ${soak_counts[*]} $soak_args (log $out/soak.log)"
    start_soak
else
    row soak "the soak program" "not built (see $build_root/native/build.log)" FAILED
fi

if start_xvfb "$out"; then
    if $native_built; then
        note "fault tests: native (log $out/fault-native.log)"
        fault_tests native
    else
        row fault "fault tests (native)" "not built" FAILED
    fi
    if $armhf; then
        if $armhf_built; then
            note "fault tests: armhf (log $out/fault-armhf.log)"
            fault_tests armhf
        else
            row fault "fault tests (armhf)" "not built (see $build_root/armhf/build.log)" FAILED
        fi
    fi
    if [ -n "$fuzz_results_in" ]; then
        fuzz_rows "$fuzz_results_in"
    elif $run_fuzz; then
        note "fuzz: ${fuzz_limit[*]} per target (log $out/fuzz.log)"
        NPORX_BUILD_ROOT=$build_root "$repo/scripts/fuzz.sh" "${fuzz_limit[@]}" --jobs "$jobs" \
            --results "$out/fuzz-results.txt" >"$out/fuzz.log" 2>&1
        if [ -s "$out/fuzz-results.txt" ]; then
            fuzz_rows "$out/fuzz-results.txt"
        else
            row fuzz "the fuzz targets" "none ran (see $out/fuzz.log)" FAILED
        fi
    fi
else
    row fault "fault tests" "Xvfb did not start" FAILED
fi
stop_xvfb

if [ -n "$soak_pid" ]; then
    note "waiting for the soak"
    finish_soak
fi

# --- the table ----------------------------------------------------------------------
{
    printf '%-6s %-40s %-62s %s\n' area what figure verdict
    for section in fuzz soak fault; do
        while IFS=$'\t' read -r area what figure verdict; do
            [ "$area" = "$section" ] || continue
            printf '%-6s %-40s %-62s %s\n' "$area" "$what" "$figure" "$verdict"
        done <"$rows"
    done
    bad=$(cut -f4 "$rows" | grep -cv '^ok$')
    elapsed=$((SECONDS - started))
    printf 'time: %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
    if [ "$bad" -eq 0 ] && [ -s "$rows" ]; then
        echo "reliability: ok"
    else
        echo "reliability: $bad of $(wc -l <"$rows") rows not ok"
    fi
} | tee "$table"
[ "$(cut -f4 "$rows" | grep -cv '^ok$')" -eq 0 ] && [ -s "$rows" ]
