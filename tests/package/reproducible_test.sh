#!/usr/bin/env bash
# Builds the plug-in and its Debian package twice, from two copies of the
# sources in two folders of different depth (the second with its build
# folder inside the sources, as the README builds), with the same
# SOURCE_DATE_EPOCH, and compares the two libraries and the two packages
# byte for byte. Then builds the second copy again without SOURCE_DATE_EPOCH:
# a source without git history is dated by its changelog's latest entry,
# never by the clock.
#
# usage: reproducible_test.sh --source DIR --deb-name FILE --build-type TYPE
#          [--toolchain FILE] [--jobs N]
set -uo pipefail

source_dir= deb_name= build_type= toolchain= jobs=4
while [ $# -gt 0 ]; do
    case "$1" in
        --source) source_dir=$2 ;;
        --deb-name) deb_name=$2 ;;
        --build-type) build_type=$2 ;;
        --toolchain) toolchain=$2 ;;
        --jobs) jobs=$2 ;;
        *) echo "reproducible_test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2 || { echo "reproducible_test.sh: $1 needs a value" >&2; exit 2; }
done

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nporx-repro.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# 2023-11-14 22:13:20 UTC: no date the sources carry themselves.
epoch=1700000000
stamp="@(#)2023-11-14 22:13:20 GMT"
changelog_epoch=$(dpkg-parsechangelog -l "$source_dir/data/debian/changelog" -S Timestamp)
changelog_stamp="@(#)$(date -u -d "@$changelog_epoch" '+%Y-%m-%d %H:%M:%S') GMT"

# build NAME SOURCE BUILD: the library and the package alone, with the
# environment's SOURCE_DATE_EPOCH (if any).
build() {
    local name=$1 src=$2 dir=$3
    local args=(-DCMAKE_BUILD_TYPE="$build_type" -DNPORX_BUILD_TESTS=OFF
        -DNPORX_BUILD_TOOLS=OFF -DNPORX_BUILD_BENCH=OFF)
    [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
    if cmake -S "$src" -B "$dir" "${args[@]}" >"$scratch/$name.log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" --target package >>"$scratch/$name.log" 2>&1 &&
        [ -f "$dir/src/nporx.so" ] && [ -f "$dir/$deb_name" ]; then
        pass "build $name makes nporx.so and $deb_name"
    else
        tail -n 40 "$scratch/$name.log"
        fail "build $name makes nporx.so and $deb_name"
        return 1
    fi
}

# What a user reads off the results: the library's build stamp, the dates
# of the package's files, and whether a build folder shows in either.
library_stamp() { strings -a "$1" | grep -m 1 -E '^@\(#\)[0-9]{4}-'; }
package_dates() { TZ=UTC dpkg-deb -c "$1" | awk '{ print $4, $5 }' | sort -u | tr '\n' ' '; }

one=$scratch/one/src
two=$scratch/a-second-and-longer-folder/nporx
copy_sources "$source_dir" "$one" && copy_sources "$source_dir" "$two" || { fail "the sources are copied"; exit 1; }
export SOURCE_DATE_EPOCH=$epoch
build one "$one" "$scratch/one/build" || exit 1
build two "$two" "$two/build/native" || exit 1

so_one=$scratch/one/build/src/nporx.so
so_two=$two/build/native/src/nporx.so
deb_one=$scratch/one/build/$deb_name
deb_two=$two/build/native/$deb_name
if cmp "$so_one" "$so_two"; then
    pass "the two libraries are the same bytes"
else
    readelf -n "$so_one" "$so_two" | grep -E 'File:|Build ID'
    fail "the two libraries are the same bytes"
fi
check "the two packages are the same bytes" cmp "$deb_one" "$deb_two"
for file in "$so_one" "$so_two"; do
    check "$(basename "$file") names no build folder" \
        test "$(grep -c -a -F "$scratch" "$file")" -eq 0
done
check "the library's build stamp is SOURCE_DATE_EPOCH's: $(library_stamp "$so_one")" \
    test "$(library_stamp "$so_one")" = "$stamp"
check "the package's files are dated by SOURCE_DATE_EPOCH: $(package_dates "$deb_one")" \
    test "$(package_dates "$deb_one")" = "2023-11-14 22:13 "

unset SOURCE_DATE_EPOCH
build undated "$two" "$two/build/native" || exit 1
check "without SOURCE_DATE_EPOCH the stamp is the changelog's date: $(library_stamp "$so_two")" \
    test "$(library_stamp "$so_two")" = "$changelog_stamp"
check "without SOURCE_DATE_EPOCH the package's files are dated by the changelog: $(package_dates "$deb_two")" \
    test "$(package_dates "$deb_two")" = "$(date -u -d "@$changelog_epoch" '+%Y-%m-%d %H:%M') "

finish "reproducibility check(s)" "two builds in two folders give the same library and package"
