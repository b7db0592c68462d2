#!/usr/bin/env bash
# Builds every program (the plug-in, the host, the stand-in engine, the soak
# program and the benchmarks) as a packager or scripts/perf.sh builds them:
# CMake's Release type, fully optimised, in a folder of its own, with the
# project's warnings as errors. The tests are left out: their code is built
# unoptimised in every build type.
#
# usage: release_build_test.sh --source DIR [--toolchain FILE] [--jobs N]
set -uo pipefail

source_dir= toolchain= jobs=2
while [ $# -gt 0 ]; do
    case "$1" in
        --source) source_dir=$2 ;;
        --toolchain) toolchain=$2 ;;
        --jobs) jobs=$2 ;;
        *) echo "release_build_test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2 || { echo "release_build_test.sh: $1 needs a value" >&2; exit 2; }
done

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nporx-release.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

build=$scratch/build
args=(-DCMAKE_BUILD_TYPE=Release -DNPORX_BUILD_TESTS=OFF -DNPORX_BUILD_TOOLS=ON -DNPORX_BUILD_BENCH=ON)
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
if cmake -S "$source_dir" -B "$build" "${args[@]}" >"$scratch/configure.log" 2>&1; then
    pass "a Release build configures"
else
    tail -n 40 "$scratch/configure.log"
    fail "a Release build configures"
    finish "Release build check(s)" ""
fi
if cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1; then
    pass "every program builds in Release"
else
    grep -E -A 12 'error|Error' "$scratch/build.log" | head -n 60
    fail "every program builds in Release"
fi
for program in src/nporx.so tools/host/nporx-host tools/engine/orxeng tools/soak/nporx-soak \
    bench/bench_call_costs nporx-old-kernel; do
    check "the Release build made $program" test -f "$build/$program"
done

finish "Release build check(s)" "every program builds in Release"
