#!/usr/bin/env bash
# Builds and runs the whole test suite in its flavours, after
# scripts/setup.sh has installed what they need:
#   native  build/native  this machine's build
#   asan    build/asan    the same with AddressSanitizer, UndefinedBehaviorSanitizer
#                         and LeakSanitizer
#   armhf   build/armhf   the 32-bit ARM cross build, its tests run under qemu-arm
#   oldkernel             the native suite again (build/native, not built twice)
#                         under nporx-old-kernel, as on Linux 4.19: no pidfds,
#                         no clone3, no close_range; logs in build/oldkernel
#   fuzz    build/fuzz    the fuzz targets (clang, libFuzzer), each run briefly
#                         by scripts/fuzz.sh; each target counts as one test
# All flavours share one Xvfb that this script starts on a free display and
# stops at the end. The native and armhf suites include the package test,
# which builds the .deb of the flavour into its build folder. Afterwards the
# exports of the armhf library are compared with the native one's.
#
# Each suite runs with a /tmp of its own (scripts/lib/private_tmp.sh); after
# it, a check that it left no file of the plug-in's and no process there.
# Each flavour's line tells its passed, failed and skipped tests apart and
# lists the skipped ones with their reasons; a test whose output holds a
# sanitizer's report counts as failed, whatever it returned. Ends with the line
# "N passed, M failed, K skipped" over all flavours and exits non-zero on any
# failure. Logs stay in the build folders (configure.log, build.log,
# ctest.log) and build/test-summary.txt.
#
# usage: scripts/test.sh [--flavour native|asan|armhf|oldkernel|fuzz]... [--jobs N]
# The environment variable NPORX_BUILD_ROOT moves the build folders.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib/exports.sh
source "$repo/scripts/lib/exports.sh"
# shellcheck source=lib/xvfb.sh
source "$repo/scripts/lib/xvfb.sh"

usage() {
    echo "usage: scripts/test.sh [--flavour native|asan|armhf|oldkernel|fuzz]... [--jobs N]"
}

flavours=()
jobs=$(nproc)
while [ $# -gt 0 ]; do
    case "$1" in
        --flavour)
            case "${2:-}" in
                native | asan | armhf | oldkernel | fuzz) flavours+=("$2") ;;
                *) echo "test.sh: unknown flavour: ${2:-}" >&2; usage >&2; exit 2 ;;
            esac
            shift 2 ;;
        --jobs)
            [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: --jobs needs a number" >&2; exit 2; }
            jobs=$2
            shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) echo "test.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
done
[ ${#flavours[@]} -gt 0 ] || flavours=(native asan armhf oldkernel fuzz)
# The armhf suite runs the native stand-in engine, so native is built too.
for flavour in "${flavours[@]}"; do
    if [ "$flavour" = armhf ] && [[ " ${flavours[*]} " != *" native "* ]]; then
        flavours=(native "${flavours[@]}")
        break
    fi
done

build_root=${NPORX_BUILD_ROOT:-$repo/build}
mkdir -p "$build_root" || exit 1
summary_file=$build_root/test-summary.txt
: >"$summary_file"
started=$SECONDS

say() { echo "test: $*"; echo "$*" >>"$summary_file"; }
elapsed() { local s=$((SECONDS - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

passed=0
failed=0
skipped=0
# A check of this script's own (a build, a comparison): one pass or failure.
count_pass() { passed=$((passed + 1)); say "ok: $*"; }
count_fail() { failed=$((failed + 1)); say "FAILED: $*"; }

# --- the X server -------------------------------------------------------------
trap stop_xvfb EXIT
trap 'stop_xvfb; exit 130' INT
trap 'stop_xvfb; exit 143' TERM

# --- a /tmp of each flavour's own ------------------------------------------------
# Each suite runs in a mount namespace with a /tmp of its own (needs root);
# afterwards what it left there, and its processes, are checked.
private_tmp=
private_tmp_missing=
if unshare --mount --propagation private -- true 2>/dev/null; then
    private_tmp=yes
else
    private_tmp_missing="no mount namespace can be made here (that needs root)"
fi

# --- sanitizer settings -------------------------------------------------------
# LeakSanitizer needs to stop the process to scan it (ptrace); where that is
# not allowed it dies, so the leak check is used only when a probe shows it
# finds a leak here.
leak_check_works() {
    local dir=$build_root/lsan-probe
    mkdir -p "$dir"
    printf '#include <stdlib.h>\nint main(void) { void *volatile p = malloc(7); p = 0; return 0; }\n' >"$dir/leak.c"
    cc -fsanitize=address -g -o "$dir/leak" "$dir/leak.c" >"$dir/log" 2>&1 || return 1
    ASAN_OPTIONS=detect_leaks=1:exitcode=23 "$dir/leak" >>"$dir/log" 2>&1
    [ $? -eq 23 ] && grep -q 'detected memory leaks' "$dir/log"
}

# fast_unwind_on_malloc=0: the X libraries have no frame pointers, and a
# leak report should show which of the project's calls made the block.
sanitizer_env() {
    local detect_leaks=0
    if leak_check_works; then
        detect_leaks=1
        say "asan: LeakSanitizer on"
    else
        say "asan: LeakSanitizer does not work here; leak checking off"
    fi
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=$detect_leaks:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:fast_unwind_on_malloc=0:print_summary=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1"
    export LSAN_OPTIONS="suppressions=$repo/tests/lsan.supp:print_suppressions=0"
}

# --- one flavour --------------------------------------------------------------
flavour_dir() { echo "$build_root/$1"; }

# The benchmarks are built (and so compiled) with the native flavour; the
# other flavours run no benchmark, and scripts/perf.sh builds its own.
configure_args() {
    case "$1" in
        native) ;;
        asan) echo "-DNPORX_SANITIZE=ON -DNPORX_BUILD_BENCH=OFF" ;;
        # Its tests start the native build's stand-in engine.
        armhf) echo "-DCMAKE_TOOLCHAIN_FILE=$repo/cmake/armhf-toolchain.cmake -DNPORX_BUILD_BENCH=OFF" \
            "-DNPORX_NATIVE_ENGINE=$(flavour_dir native)/tools/engine/orxeng" ;;
    esac
}

# Tests wait on engines, timers and the X server far more than they
# compute: on a small machine twice as many run at once as it has
# processors.
test_jobs() {
    if [ "$jobs" -lt 8 ]; then
        echo $((jobs * 2))
    else
        echo "$jobs"
    fi
}

build_flavour() {
    local flavour=$1 dir t=$SECONDS
    dir=$(flavour_dir "$flavour")
    mkdir -p "$dir"
    # shellcheck disable=SC2046 # words without blanks
    if ! cmake -S "$repo" -B "$dir" $(configure_args "$flavour") >"$dir/configure.log" 2>&1; then
        tail -n 40 "$dir/configure.log"
        count_fail "$flavour: configure (see $dir/configure.log)"
        return 1
    fi
    if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
        grep -E 'error|Error' "$dir/build.log" | head -n 40
        count_fail "$flavour: build (see $dir/build.log)"
        return 1
    fi
    say "$flavour: built in $(elapsed $t)"
    return 0
}

# Runs the flavour's ctest and adds its summary to the counts.
run_flavour() {
    local flavour=$1 dir t=$SECONDS status tests_dir runner=()
    dir=$(flavour_dir "$flavour")
    tests_dir=$dir
    if [ "$flavour" = oldkernel ]; then
        # The native tests once more, every process of the run under the
        # filter of the old kernel.
        tests_dir=$(flavour_dir native)
        runner=("$tests_dir/nporx-old-kernel")
        mkdir -p "$dir"
    fi
    (
        # (The armhf tests know the emulator and the native engine from
        # their build.)
        [ "$flavour" = asan ] && sanitizer_env
        cd "$tests_dir" || exit 1
        rm -f "$dir/left-behind.txt"
        if [ -n "$private_tmp" ]; then
            unshare --mount --propagation private -- \
                bash "$repo/scripts/lib/private_tmp.sh" --keep "$repo" --keep "$build_root" \
                "$dir/left-behind.txt" \
                "${runner[@]}" ctest -j "$(test_jobs)" --output-on-failure --no-tests=error
        else
            "${runner[@]}" ctest -j "$(test_jobs)" --output-on-failure --no-tests=error
        fi
    ) 2>&1 | tee "$dir/ctest.log"
    status=${PIPESTATUS[0]}

    local line total fails skips reported name log=$tests_dir/Testing/Temporary/LastTest.log
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$dir/ctest.log" | tail -n 1)
    if [ -z "$line" ]; then
        count_fail "$flavour: ctest gave no summary (exit $status, see $dir/ctest.log)"
        return
    fi
    fails=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
    # ctest counts a skipped test among the passed ones; it lists each under
    # "The following tests did not run:", and its log holds the reasons.
    local skipped_names=() failed_names=()
    mapfile -t skipped_names < <(listed_tests "did not run" 'Skipped|Disabled' "$dir/ctest.log")
    mapfile -t failed_names < <(listed_tests "FAILED" '[A-Za-z ]+' "$dir/ctest.log")
    # A sanitizer's report fails its test whatever ctest made of it: a test
    # that skips by its return code, or whose report came from a process it
    # does not judge, may have passed or been skipped.
    reported=0
    while IFS= read -r name; do
        [[ " ${failed_names[*]} " == *" $name "* ]] && continue
        say "$flavour: FAILED: $name: a sanitizer reported an error (see $log)"
        reported=$((reported + 1))
        local kept=() skip
        for skip in "${skipped_names[@]}"; do
            [ "$skip" = "$name" ] || kept+=("$skip")
        done
        skipped_names=("${kept[@]}")
    done < <(sanitizer_reports "$log")
    skips=${#skipped_names[@]}
    fails=$((fails + reported))
    passed=$((passed + total - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
    say "$flavour: $((total - fails - skips)) passed, $fails failed, $skips skipped in $(elapsed $t)"
    if [ "$skips" -gt 0 ]; then
        say "$flavour: skipped:"
        skip_reasons "$log" "${skipped_names[@]}" | while IFS= read -r reason; do
            say "  $reason"
        done
    fi
    if [ "$status" -ne 0 ] && [ "$fails" -eq 0 ]; then
        count_fail "$flavour: ctest exited with $status (see $dir/ctest.log)"
    fi
    check_left_behind "$flavour" "$dir/left-behind.txt"
}

# The names ctest lists at the end of its log under "The following tests
# did not run:" or "The following tests FAILED:" with a status that matches
# the pattern, one a line.
listed_tests() {
    sed -n "/^The following tests $1:/,/^\$/p" "$3" |
        sed -nE "s/^[[:space:]]+[0-9]+ - (.*) \(($2)\)\$/\1/p"
}

# The tests of a ctest log whose output holds a sanitizer's report, one a
# line.
sanitizer_reports() {
    awk '
        /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
        /ERROR: (Address|Leak)Sanitizer|: runtime error: |SUMMARY: UndefinedBehaviorSanitizer/ {
            if (name != "" && !(name in told)) { told[name] = 1; print name }
        }
    ' "$1"
}

# "TEST: reason" for each of the named tests (skipped ones) in a ctest log:
# a GoogleTest skip's reason is the text between its "file:line: Skipped"
# and "[  SKIPPED ]"; a test that skips by its return code gives its
# reason as the last line of its output.
skip_reasons() {
    local log=$1
    shift
    printf '%s\n' "$@" | awk '
        FNR == NR { if ($0 != "") wanted[$0] = 1; next }
        /^[0-9]+\/[0-9]+ Testing: / {
            name = $0
            sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
            reason = ""; last = ""; taking = 0; output = 0
            next
        }
        /^Output:$/ { output = 1; next }
        /^<end of output>$/ {
            if (name in wanted) {
                if (reason == "") reason = last
                print name ": " (reason == "" ? "(no reason given)" : reason)
                delete wanted[name]
            }
            output = 0
            next
        }
        !output || /^-+$/ { next }
        /^\[  SKIPPED \]/ { taking = 0; next }
        taking { reason = reason (reason == "" ? "" : " ") $0; next }
        /: Skipped$/ { taking = 1; next }
        NF { last = $0 }
    ' - "$log"
}

# What the flavour left in its private /tmp and in the process table
# (scripts/lib/private_tmp.sh wrote it down): one pass or failure.
check_left_behind() {
    local flavour=$1 report=$2
    if [ -z "$private_tmp" ]; then
        say "$flavour: not checked for files and processes left behind: $private_tmp_missing"
        skipped=$((skipped + 1))
    elif [ ! -f "$report" ]; then
        count_fail "$flavour: no report of what the run left behind"
    elif [ -s "$report" ]; then
        while IFS= read -r item; do say "  left behind: $item"; done <"$report"
        count_fail "$flavour: $(wc -l <"$report") files or processes left behind"
    else
        count_pass "$flavour: no file or process left behind"
    fi
    rm -f "$report"
}

# --- the fuzz targets ----------------------------------------------------------
# A bounded run of every target (scripts/fuzz.sh builds them with clang);
# each target is one pass or failure.
run_fuzz() {
    local dir t=$SECONDS results status target result executions cov ft crashes
    dir=$(flavour_dir fuzz)
    mkdir -p "$dir"
    results=$dir/results.txt
    NPORX_BUILD_ROOT=$build_root "$repo/scripts/fuzz.sh" --runs 2000 --jobs "$jobs" \
        --results "$results" 2>&1 | tee "$dir/fuzz.log"
    status=${PIPESTATUS[0]}
    if [ ! -s "$results" ]; then
        count_fail "fuzz: no target ran (exit $status, see $dir/fuzz.log)"
        return
    fi
    while read -r target result executions cov ft crashes; do
        if [ "$result" = pass ]; then
            count_pass "fuzz: $target: $executions executions, cov $cov, ft $ft, no crash"
        elif [ "$result" = skip ]; then
            count_fail "fuzz: $target: skipped (see $dir/$target.log)"
        else
            count_fail "fuzz: $target: $executions executions, $crashes crashes (see $dir/$target.log)"
        fi
    done <"$results"
    say "fuzz: ran in $(elapsed $t)"
}

# --- checks across flavours ---------------------------------------------------
compare_architectures() {
    local native_so armhf_so kind differences
    native_so=$(flavour_dir native)/src/nporx.so
    armhf_so=$(flavour_dir armhf)/src/nporx.so
    kind=$(file -b "$armhf_so" 2>&1)
    if grep -q '^ELF 32-bit LSB shared object, ARM' <<<"$kind"; then
        count_pass "armhf nporx.so is a 32-bit ARM shared object"
    else
        count_fail "armhf nporx.so is a 32-bit ARM shared object: file says: $kind"
    fi
    if differences=$(nporx_same_exports "$native_so" "$armhf_so" 2>&1); then
        count_pass "armhf nporx.so exports the same names as the native one"
    else
        echo "$differences"
        count_fail "armhf nporx.so exports the same names as the native one (< native, > armhf)"
    fi
}

# --- the run -------------------------------------------------------------------
say "flavours: ${flavours[*]}; $jobs jobs, $(test_jobs) tests at once"
built=()
for flavour in "${flavours[@]}"; do
    [ "$flavour" = fuzz ] && continue      # built by scripts/fuzz.sh
    [ "$flavour" = oldkernel ] && continue # the native build's tests
    if build_flavour "$flavour"; then
        built+=("$flavour")
    fi
done
# The native suite itself runs only when it was asked for.
if [[ " ${flavours[*]} " == *" oldkernel "* ]]; then
    if [[ " ${built[*]} " == *" native "* ]]; then
        built+=(oldkernel)
    elif [[ " ${flavours[*]} " == *" native "* ]]; then
        count_fail "oldkernel: not run, the native build failed"
    elif build_flavour native; then
        built+=(oldkernel)
    fi
fi

if start_xvfb "$build_root"; then
    say "Xvfb on $DISPLAY"
    for flavour in "${built[@]}"; do
        if [ "$flavour" = armhf ] && [[ " ${built[*]} " != *" native "* ]]; then
            count_fail "armhf: not run, the native engine it uses was not built"
            continue
        fi
        run_flavour "$flavour"
    done
    # On the same display: a target that needs X uses it.
    [[ " ${flavours[*]} " == *" fuzz "* ]] && run_fuzz
else
    count_fail "Xvfb did not start"
fi
stop_xvfb

if [[ " ${built[*]} " == *" native "* && " ${built[*]} " == *" armhf "* ]]; then
    compare_architectures
fi
for flavour in native armhf; do
    for deb in "$(flavour_dir "$flavour")"/nporx_*.deb; do
        [ -f "$deb" ] && say "package: $deb"
    done
done

say "total time $(elapsed $started)"
echo "$passed passed, $failed failed, $skipped skipped" | tee -a "$summary_file"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
