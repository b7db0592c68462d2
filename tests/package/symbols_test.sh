#!/usr/bin/env bash
# Checks that the packaged library installs on the oldest system the package
# is for, whose library versions the baseline table names: every symbol the
# library takes from another library has been in that library since a
# version no newer than the baseline's, every glibc symbol version it needs
# is one the baseline's glibc has, and the package's Depends ask no newer
# version than the baseline's and no older one than the library needs.
#
# The first version of each symbol comes from the symbols files of the
# installed libraries of the package's architecture (dpkg's record of them,
# /var/lib/dpkg/info/PACKAGE:ARCH.symbols); for a library whose package has
# none, from the repository's table of lowered shlibs entries, which lists
# the functions the plug-in may take from it. For armhf these are the
# multiarch packages (libc6:armhf and the X libraries, which
# scripts/setup.sh installs), the same libraries dpkg-shlibdeps resolves the
# package's dependencies against; the cross compiler's own libc
# (libc6-armhf-cross) comes with a shlibs file only.
#
# usage: symbols_test.sh --cpack CPACK --build-dir DIR --arch ARCH
#          --baseline FILE --floors FILE
set -uo pipefail

cpack='' build_dir='' arch='' baseline='' floors=''
while [ $# -gt 0 ]; do
    case "$1" in
        --cpack) cpack=$2 ;;
        --build-dir) build_dir=$2 ;;
        --arch) arch=$2 ;;
        --baseline) baseline=$2 ;;
        --floors) floors=$2 ;;
        *) echo "symbols_test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2 || { echo "symbols_test.sh: $1 needs a value" >&2; exit 2; }
done

plugin_path=usr/lib/mozilla/plugins/nporx.so

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
at_most() { dpkg --compare-versions "$1" le "$2"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nporx-symbols.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# The package, made in a folder of its own so that the build folder's
# package is left alone.
if ! package_as_built "$cpack" "$build_dir" -B "$scratch/package" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    fail "cpack builds the package"
    exit 1
fi
deb=$(find "$scratch/package" -maxdepth 1 -name "nporx_*_$arch.deb" | head -n 1)
check "cpack wrote the $arch package" test -n "$deb"
[ -n "$deb" ] || exit 1
dpkg-deb -x "$deb" "$scratch/unpacked"
library=$scratch/unpacked/$plugin_path

# The baseline: package -> version.
declare -A base_version
while read -r package version _; do
    base_version[$package]=$version
done < <(sed 's/#.*//; /^[[:space:]]*$/d' "$baseline")
glibc_base=${base_version[libc6]:-}
check "the baseline names libc6" test -n "$glibc_base"
glibc_base=${glibc_base%%-*}

# The lowered shlibs entries: soname -> package, version, functions.
declare -A floor_package floor_version floor_functions
while read -r soname package version functions; do
    floor_package[$soname]=$package
    floor_version[$soname]=$version
    floor_functions[$soname]=" $functions "
done < <(sed 's/#.*//; /^[[:space:]]*$/d' "$floors")

# --- glibc's symbol versions ---------------------------------------------------
# Every version the library needs of glibc (GLIBC_2.28 and the like).
readelf -W --version-info "$library" |
    sed -n 's/.*Name: \(GLIBC_[0-9.]*\) .*/\1/p' | LC_ALL=C sort -u >"$scratch/glibc-versions"
newer=()
while read -r need; do
    at_most "${need#GLIBC_}" "$glibc_base" || newer+=("$need")
done <"$scratch/glibc-versions"
echo "# glibc versions needed: $(tr '\n' ' ' <"$scratch/glibc-versions")"
check "every glibc version the library needs is in glibc $glibc_base ${newer[*]}" test ${#newer[@]} -eq 0

# --- the first version of every symbol taken -------------------------------------
# The symbols the library takes: "name version" (version Base when none).
readelf -W --dyn-syms "$library" | awk '
    $1 ~ /^[0-9]+:$/ && $7 == "UND" && $8 != "" {
        name = $8; version = "Base"
        if (index(name, "@")) { version = substr(name, index(name, "@") + 1); name = substr(name, 1, index(name, "@") - 1) }
        sub(/ .*/, "", version)
        print name, version, ($5 == "WEAK" ? "weak" : "strong")
    }' | LC_ALL=C sort -u >"$scratch/taken"

# For every linked library: its package, and its symbols ("soname name@version
# first-version") or, with no symbols file, its table entry.
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
declare -A package_of needs_of
: >"$scratch/first-versions"
: >"$scratch/floor-symbols"
for soname in $(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    owner=$(dpkg-query -S "*/$triplet/$soname" 2>/dev/null | sed -n 's/^\([^,]*\): .*/\1/p' | head -n 1)
    if [ -z "$owner" ]; then
        fail "a package of $arch holds $soname"
        continue
    fi
    package=${owner%%:*}
    package_of[$soname]=$package
    needs_of[$package]=0
    if [ -z "${base_version[$package]:-}" ]; then
        fail "the baseline names $package, the package of $soname"
    fi
    symbols=$(dpkg-query --control-path "$owner" symbols 2>/dev/null)
    if [ -n "$symbols" ] && [ -f "$symbols" ]; then
        [ -z "${floor_package[$soname]:-}" ] ||
            fail "$soname has a lowered shlibs entry although $package has a symbols file (dpkg-shlibdeps ignores it)"
        # The soname's block of the file: lines " name@version first [id]",
        # after a line "soname package #MINVER#"; a tag such as (c++) goes.
        awk -v soname="$soname" '
            /^[^ |*#]/ { inside = ($1 == soname); next }
            inside && /^ / { symbol = $1; sub(/^\([^)]*\)/, "", symbol); print soname, symbol, $2 }' \
            "$symbols" >>"$scratch/first-versions"
    elif [ -n "${floor_package[$soname]:-}" ]; then
        file=$(dpkg-query -S "*/$triplet/$soname" 2>/dev/null | sed -n 's/^[^:]*\(:[^:]*\)\?: //p' | head -n 1)
        # What the library defines: each name taken from it needs a first
        # version in the table.
        readelf -W --dyn-syms "$file" | awk -v soname="$soname" \
            '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { name = $8; sub(/@.*/, "", name); print soname, name }' \
            >>"$scratch/floor-symbols"
        check "the lowered entry of $soname is for its package $package" test "${floor_package[$soname]}" = "$package"
    else
        fail "$package has a symbols file or $soname a lowered shlibs entry"
    fi
done

unknown=() too_new=()
while read -r name version strength; do
    first=$(awk -v s="$name@$version" '$2 == s { print $1, $3; exit }' "$scratch/first-versions")
    if [ -n "$first" ]; then
        soname=${first%% *} since=${first#* }
    else
        soname=$(awk -v n="$name" '$2 == n { print $1; exit }' "$scratch/floor-symbols")
        if [ -z "$soname" ]; then
            # A weak reference to nothing linked (__gmon_start__ and the like)
            # stays unresolved, and that is allowed.
            [ "$strength" = weak ] || unknown+=("$name@$version")
            continue
        fi
        if [[ "${floor_functions[$soname]}" != *" $name "* ]]; then
            unknown+=("$name@$version")
            continue
        fi
        since=${floor_version[$soname]}
    fi
    package=${package_of[$soname]}
    if ! at_most "$since" "${base_version[$package]:-0}"; then
        too_new+=("$name@$version($package $since)")
    fi
    if ! at_most "$since" "${needs_of[$package]}"; then
        needs_of[$package]=$since
    fi
done <"$scratch/taken"
echo "# $(wc -l <"$scratch/taken") symbols taken, from ${#package_of[@]} libraries"
check "every symbol taken has a known first version ${unknown[*]}" test ${#unknown[@]} -eq 0
check "every symbol taken is in the baseline's libraries ${too_new[*]}" test ${#too_new[@]} -eq 0

# --- the Depends field -----------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "# Depends: $depends"
for package in $(printf '%s\n' "${!needs_of[@]}" | LC_ALL=C sort); do
    entry=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//' | grep -E "^$package( |$)" | head -n 1)
    if [ -z "$entry" ]; then
        fail "Depends names $package"
        continue
    fi
    asked=$(sed -n 's/.*(>= *\([^)]*\)).*/\1/p' <<<"$entry")
    if [[ "$entry" == *"("* ]] && [ -z "$asked" ]; then
        fail "Depends asks $package in the form (>= version): $entry"
        continue
    fi
    asked=${asked:-0}
    check "Depends asks $package no newer than ${base_version[$package]:-?}: $entry" \
        at_most "$asked" "${base_version[$package]:-0}"
    check "Depends asks $package at least ${needs_of[$package]}, the first version of what is taken: $entry" \
        at_most "${needs_of[$package]}" "$asked"
done

finish "check(s)" "all checks passed"
