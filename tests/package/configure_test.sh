#!/usr/bin/env bash
# What configuring refuses, as a packager meets it: a build that makes no
# package (a sanitizer build, a per-user install) configures, and its
# `package` target fails, saying why, with no package made; a version raised
# in project() without an entry at the top of data/debian/changelog fails
# the configure, naming both versions, and configures once the entry is
# there. Nothing is compiled.
#
# usage: configure_test.sh --source DIR [--toolchain FILE]
set -uo pipefail

source_dir= toolchain=
while [ $# -gt 0 ]; do
    case "$1" in
        --source) source_dir=$2 ;;
        --toolchain) toolchain=$2 ;;
        *) echo "configure_test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2 || { echo "configure_test.sh: $1 needs a value" >&2; exit 2; }
done

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nporx-configure.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# configure NAME SOURCE [OPTION...]: the plug-in alone; the output in NAME.log.
configure() {
    local name=$1 src=$2
    shift 2
    local args=(-DNPORX_BUILD_TESTS=OFF -DNPORX_BUILD_TOOLS=OFF -DNPORX_BUILD_BENCH=OFF "$@")
    [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
    HOME=$scratch/home cmake -S "$src" -B "$scratch/$name" "${args[@]}" >"$scratch/$name.log" 2>&1
}
# said NAME TEXT: the output of NAME holds TEXT, however CMake wrapped it.
said() { tr -s ' \n' ' ' <"$scratch/$1.log" | grep -qF "$2"; }

# --- builds that make no package ---------------------------------------------------
while IFS='|' read -r name option reason; do
    if configure "$name" "$source_dir" "$option"; then
        pass "a $name build configures"
    else
        tail -n 20 "$scratch/$name.log"
        fail "a $name build configures"
        continue
    fi
    check "configuring a $name build says it makes no package" said "$name" "nporx: no Debian package: $reason"
    cmake --build "$scratch/$name" --target package >"$scratch/$name-package.log" 2>&1
    status=$?
    sed 's/^/# package: /' "$scratch/$name-package.log" | grep -F 'nporx:'
    check "the package target of a $name build fails" test "$status" -ne 0
    check "the package target of a $name build says why" said "$name-package" "makes no package: $reason"
    check "a $name build has made no package" \
        test -z "$(find "$scratch/$name" -name '*.deb' -o -name CPackConfig.cmake)"
done <<'END'
sanitizer|-DNPORX_SANITIZE=ON|a sanitizer build (NPORX_SANITIZE) is not packaged
per-user|-DNPORX_USER_INSTALL=ON|a per-user layout or another folder
END

# --- a raised version ----------------------------------------------------------------
raised=$scratch/raised
copy_sources "$source_dir" "$raised" || { fail "the sources are copied"; finish "configure check(s)" ""; }
version=$(sed -n 's/^project(nporx VERSION \([0-9.]*\).*/\1/p' "$raised/CMakeLists.txt")
latest=$(dpkg-parsechangelog -l "$raised/data/debian/changelog" -S Version)
check "the sources' version $version is the changelog's latest $latest" test "$version" = "$latest"
next=$version.1
sed -i "s/^project(nporx VERSION $version/project(nporx VERSION $next/" "$raised/CMakeLists.txt"
if configure version-raised "$raised"; then
    fail "a version raised to $next without a changelog entry fails the configure"
else
    pass "a version raised to $next without a changelog entry fails the configure"
fi
check "the configure names the version and the changelog's" \
    said version-raised "the version is $next (project() in CMakeLists.txt), but the latest entry of data/debian/changelog is $latest"
{
    printf 'nporx (%s) unstable; urgency=medium\n\n  * A test release.\n\n' "$next"
    printf ' -- nporx package test <test@localhost>  Mon, 01 Feb 2027 00:00:00 +0000\n\n'
    cat "$source_dir/data/debian/changelog"
} >"$raised/data/debian/changelog"
if configure version-entered "$raised"; then
    pass "with its changelog entry the raised version configures"
else
    tail -n 20 "$scratch/version-entered.log"
    fail "with its changelog entry the raised version configures"
fi

finish "configure check(s)" "configuring refuses what it should, and says why"
