#!/usr/bin/env bash
# Builds the Debian package of a build folder with cpack, has lintian check
# it, installs it with dpkg into a scratch root with a private package
# database, and checks what a user of the package gets: the control fields,
# the dependencies against the libraries the plug-in links, the file list,
# the installed files, that the installed library loads in the host (through
# the emulator for a foreign architecture), that the resource file is the
# administrator's (a conffile whose change survives a reinstall, an upgrade
# and a removal, and that only a purge takes away), that an engine package
# with its own resource file in the engine's folder installs beside it, and
# that removing the package takes its files away again; and that
# `cmake --install` lays out the same files, the library as built or, with
# --strip, the packaged one, and keeps a changed Nporx.
#
# usage: deb_test.sh --cpack CPACK --build-dir DIR --deb FILE --arch ARCH
#          --version V --elf "file(1) text" --built-so PATH --resource PATH
#          --debian DIR --host PATH [--emulator "WORDS"]
# DIR holds the sources of the package's copyright file, changelog and
# lintian overrides.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/exports.sh
source "$here/../../scripts/lib/exports.sh"

cpack= build_dir= deb= arch= version= elf= built_so= resource= debian= host= emulator=
while [ $# -gt 0 ]; do
    case "$1" in
        --cpack) cpack=$2 ;;
        --build-dir) build_dir=$2 ;;
        --deb) deb=$2 ;;
        --arch) arch=$2 ;;
        --version) version=$2 ;;
        --elf) elf=$2 ;;
        --built-so) built_so=$2 ;;
        --resource) resource=$2 ;;
        --debian) debian=$2 ;;
        --host) host=$2 ;;
        --emulator) emulator=$2 ;;
        *) echo "deb_test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2 || { echo "deb_test.sh: $1 needs a value" >&2; exit 2; }
done

plugin_path=usr/lib/mozilla/plugins/nporx.so
resource_path=etc/nporx/Nporx
resource_link=usr/lib/mozilla/plugins/Nporx
engine_dir=usr/lib/ORXClient
copyright_path=usr/share/doc/nporx/copyright
changelog_path=usr/share/doc/nporx/changelog.gz
overrides_path=usr/share/lintian/overrides/nporx
mime="application/x-orx:orx:Handles ORX connections"
name="Tarvik Portway for LinuxArm"

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nporx-deb.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# --- the package itself ------------------------------------------------------
rm -f "$deb"
if ! package_as_built "$cpack" "$build_dir" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    fail "cpack builds the package"
    exit 1
fi
check "cpack wrote $(basename "$deb")" test -f "$deb"
[ -f "$deb" ] || exit 1

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is nporx" test "$(field Package)" = nporx
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
check "Section is web" test "$(field Section)" = web
check "Maintainer is set" test -n "$(field Maintainer)"
check "Description is set" test -n "$(field Description)"
depends=$(field Depends)
echo "# Depends: $depends"
for dependency in libc6 libx11-6 libxt6; do
    # a whole package name in the comma-separated list, with or without a version
    check "Depends names $dependency" \
        grep -Eq "(^|, *)$dependency( *\(|,|$)" <<<"$depends"
done

# Errors, warnings and information tags fail the package; a tag lintian
# should not report is overridden in the package, with its reason.
if command -v lintian >/dev/null; then
    # The overridden tags are shown with their reasons; the verdict is taken
    # without them, since lintian counts a shown override as its tag.
    # lintian keeps its index files in TMPDIR: the scratch folder's, not /tmp.
    TMPDIR=$scratch lintian --display-info --display-experimental --pedantic --show-overrides "$deb" 2>&1 |
        grep -v 'running with root privileges' | sed '/^$/d; s/^/# lintian: /'
    # The spelling override of the ARM library stands for byte runs of its
    # machine code, which come and go from build to build: where a build
    # has none, that override is unused, and that is no fault.
    reported=$(TMPDIR=$scratch lintian --display-info --display-experimental --pedantic "$deb" 2>&1 |
        grep -E '^[EWI]: ' | grep -vE '^I: nporx: unused-override spelling-error-in-binary( |$)')
    check "lintian reports no error, warning or information" test -z "$reported"
else
    fail "lintian is installed (scripts/setup.sh installs it)"
fi

# The regular files of the package, exactly.
dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print $NF }' | LC_ALL=C sort >"$scratch/files"
package_files=("$resource_path" "$plugin_path" "$copyright_path" "$changelog_path" "$overrides_path")
printf './%s\n' "${package_files[@]}" | LC_ALL=C sort >"$scratch/expected"
if diff -u "$scratch/expected" "$scratch/files"; then
    pass "the package holds exactly nporx.so, Nporx, its copyright, changelog and lintian overrides"
else
    fail "the package holds exactly nporx.so, Nporx, its copyright, changelog and lintian overrides"
fi
# Its one link: Nporx beside the plug-in, which searches its own folder.
dpkg-deb -c "$deb" | awk '$1 ~ /^l/ { print $(NF-2), $NF }' >"$scratch/links"
check "the package's one link is /$resource_link -> /$resource_path ($(cat "$scratch/links"))" \
    test "$(cat "$scratch/links")" = "./$resource_link /$resource_path"
check "the package ships nothing in the engine's folder /$engine_dir" \
    test -z "$(dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -F "./$engine_dir")"
check "the package's conffiles are /$resource_path" \
    test "$(dpkg-deb -I "$deb" conffiles)" = "/$resource_path"

# The dependencies are the packages of this architecture that hold the
# libraries the packaged library links (its NEEDED entries), no more and no
# fewer.
dpkg-deb -x "$deb" "$scratch/unpacked"
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
needed=$(readelf -d "$scratch/unpacked/$plugin_path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
echo "# NEEDED: $(tr '\n' ' ' <<<"$needed")"
: >"$scratch/needed-packages"
for soname in $needed; do
    owner=$(dpkg-query -S "*/$triplet/$soname" 2>/dev/null | sed -n 's/^\([^:,]*\)\(:[^:]*\)\?: .*/\1/p' | sort -u)
    if [ -n "$owner" ]; then
        echo "$owner" >>"$scratch/needed-packages"
    else
        fail "a package of $arch holds $soname"
    fi
done
LC_ALL=C sort -u "$scratch/needed-packages" -o "$scratch/needed-packages"
# "name (>= version) | other, ..." -> the first name of each entry
tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*//; s/:.*//; s/ //g' | sed '/^$/d' |
    LC_ALL=C sort -u >"$scratch/depends-packages"
if diff -u "$scratch/needed-packages" "$scratch/depends-packages"; then
    pass "Depends names the packages of the linked libraries: $(tr '\n' ' ' <"$scratch/depends-packages")"
else
    fail "Depends names the packages of the linked libraries"
fi

check "the copyright file is the project's" cmp -s "$debian/copyright" "$scratch/unpacked/$copyright_path"
check "the lintian overrides are the project's" cmp -s "$debian/lintian-overrides" "$scratch/unpacked/$overrides_path"
check "the changelog is the project's" cmp -s "$debian/changelog" <(gzip -dc "$scratch/unpacked/$changelog_path")
changelog_version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version 2>/dev/null)
check "the changelog's latest entry is version $version (it is $changelog_version)" \
    test "$changelog_version" = "$version"

# --- installed into a scratch root --------------------------------------------
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() {
    # The scratch root has none of the libraries the package depends on, and
    # no shell to run scripts in (the package has none).
    dpkg --root="$root" --force-not-root --force-script-chrootless "$@"
}
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    dpkg_root --add-architecture "$arch"
fi
if dpkg_root --force-depends -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    pass "dpkg -i installs the package into the scratch root"
else
    cat "$scratch/dpkg.log"
    fail "dpkg -i installs the package into the scratch root"
fi
check "dpkg lists nporx as installed" \
    grep -q '^Status: install ok installed' <(dpkg_root -s nporx 2>/dev/null)
check "dpkg lists /$plugin_path" grep -qx "/$plugin_path" <(dpkg_root -L nporx 2>/dev/null)

installed_so=$root/$plugin_path
check "nporx.so is installed under the plug-in folder" test -f "$installed_so"
check "Nporx is installed in /etc/nporx" test -f "$root/$resource_path"
check "the installed Nporx is the default resource file" cmp -s "$resource" "$root/$resource_path"
check "dpkg records /$resource_path as a conffile" \
    grep -q "^ /$resource_path [0-9a-f]\{32\}\$" <(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}\n' nporx)
check "Nporx beside the plug-in links to /$resource_path" \
    test "$(readlink "$root/$resource_link")" = "/$resource_path"
if [ -f "$installed_so" ]; then
    check "nporx.so is installed with mode 644" test "$(stat -c %a "$installed_so")" = 644
    kind=$(file -b "$installed_so")
    echo "# file: $kind"
    check "file says: $elf" grep -qF "$elf" <<<"$kind"
    check "file says the library is stripped" grep -qE ', stripped$' <<<"$kind"
    if differences=$(nporx_same_exports "$built_so" "$installed_so"); then
        pass "the installed library exports what the built one does"
    else
        echo "$differences"
        fail "the installed library exports what the built one does"
    fi
    # shellcheck disable=SC2086 # the emulator is a list of words
    output=$($emulator "$host" --no-init "$installed_so" 2>&1)
    status=$?
    echo "$output" | sed 's/^/# host: /'
    check "the host loads the installed library" test "$status" -eq 0
    check "the host reads the MIME description" grep -qxF "mime: $mime" <<<"$output"
    check "the host reads the plug-in's name" grep -qxF "name: $name" <<<"$output"
fi

# --- an engine package beside it -----------------------------------------------
# An engine installation may ship its own Nporx in its folder; the plug-in's
# package leaves that folder to it.
engine_pkg=$scratch/engine-package
mkdir -p "$engine_pkg/DEBIAN" "$engine_pkg/$engine_dir"
echo "Nporx*R_EMBEDDED_START: the engine's own text" >"$engine_pkg/$engine_dir/Nporx"
cat >"$engine_pkg/DEBIAN/control" <<END
Package: orx-engine-test
Version: 1
Architecture: all
Maintainer: nporx package test <test@localhost>
Description: an engine package of the package test
 It ships a resource file in the engine's folder.
END
dpkg-deb --root-owner-group -b "$engine_pkg" "$scratch/orx-engine-test.deb" >/dev/null
if dpkg_root -i "$scratch/orx-engine-test.deb" >"$scratch/engine.log" 2>&1; then
    pass "an engine package with its own /$engine_dir/Nporx installs beside nporx"
else
    cat "$scratch/engine.log"
    fail "an engine package with its own /$engine_dir/Nporx installs beside nporx"
fi

# --- the administrator's resource file -----------------------------------------
auto_start() { sed -n 's/^Nporx\.Options\.Auto-start: *//p' "$root/$resource_path" 2>/dev/null; }
installed_version() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' nporx 2>/dev/null; }
sed -i 's/^\(Nporx\.Options\.Auto-start: *\).*/\1True/' "$root/$resource_path"
check "the administrator sets Options.Auto-start to True" test "$(auto_start)" = True

# The same package again, then one of a later version (this package with its
# version raised and its Nporx as shipped).
bumped_version=$version+1
dpkg-deb -R "$deb" "$scratch/bumped"
sed -i "s/^Version: .*/Version: $bumped_version/" "$scratch/bumped/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/bumped" "$scratch/nporx-bumped.deb" >/dev/null
for step in "reinstall:$deb:$version" "upgrade:$scratch/nporx-bumped.deb:$bumped_version"; do
    IFS=: read -r what package expected <<<"$step"
    if dpkg_root --force-depends -i "$package" >"$scratch/$what.log" 2>&1; then
        pass "dpkg -i: the $what to $expected"
    else
        cat "$scratch/$what.log"
        fail "dpkg -i: the $what to $expected"
    fi
    check "after the $what nporx $(installed_version) is installed" test "$(installed_version)" = "$expected"
    check "after the $what Options.Auto-start is still True (it is $(auto_start))" test "$(auto_start)" = True
done

# --- removal -------------------------------------------------------------------
if dpkg_root -r nporx >"$scratch/remove.log" 2>&1; then
    pass "dpkg -r removes the package"
else
    cat "$scratch/remove.log"
    fail "dpkg -r removes the package"
fi
left=()
for path in "${package_files[@]}" "$resource_link"; do
    [ "$path" = "$resource_path" ] && continue
    if [ -e "$root/$path" ] || [ -L "$root/$path" ]; then left+=("/$path"); fi
done
check "nothing of the package but its conffile is left ${left[*]}" test ${#left[@]} -eq 0
check "after the removal Options.Auto-start is still True (it is $(auto_start))" test "$(auto_start)" = True
check "the removal leaves the engine package's /$engine_dir/Nporx" \
    cmp -s "$engine_pkg/$engine_dir/Nporx" "$root/$engine_dir/Nporx"
if dpkg_root -P nporx >"$scratch/purge.log" 2>&1; then
    pass "dpkg -P purges the package"
else
    cat "$scratch/purge.log"
    fail "dpkg -P purges the package"
fi
check "the purge takes /$resource_path away" test ! -e "$root/$resource_path"
check "the purge leaves the engine package's /$engine_dir/Nporx" test -f "$root/$engine_dir/Nporx"
check "dpkg -r removes the engine package" dpkg_root -r orx-engine-test

# --- the install without a package ---------------------------------------------
# `cmake --install` of the same build, staged with DESTDIR (the plug-in's
# component alone, so that the build's install_manifest.txt stays the user's).
staged=$scratch/staged
cmake=$(dirname "$cpack")/cmake
cmake_install() { # cmake_install DESTDIR [OPTION...]
    local destdir=$1
    shift
    DESTDIR=$destdir "$cmake" --install "$build_dir" --prefix /usr --component plugin "$@" \
        >"$scratch/install.log" 2>&1
}
check "cmake --install installs the plug-in's files" cmake_install "$staged"
check "cmake --install puts nporx.so into /$plugin_path as built" cmp -s "$built_so" "$staged/$plugin_path"
check "cmake --install --strip installs the plug-in's files" cmake_install "$scratch/stripped" --strip
check "cmake --install --strip puts the packaged nporx.so into /$plugin_path" \
    cmp -s "$scratch/unpacked/$plugin_path" "$scratch/stripped/$plugin_path"
check "cmake --install puts the default Nporx into /$resource_path" cmp -s "$resource" "$staged/$resource_path"
check "cmake --install links /$resource_link to /$resource_path" \
    test "$(readlink "$staged/$resource_link")" = "/$resource_path"
check "cmake --install puts nothing into /$engine_dir" test ! -e "$staged/$engine_dir"
sed -i 's/^\(Nporx\.Options\.Auto-start: *\).*/\1True/' "$staged/$resource_path"
check "cmake --install again" cmake_install "$staged"
check "cmake --install again keeps the changed Options.Auto-start" \
    grep -q '^Nporx\.Options\.Auto-start: *True$' "$staged/$resource_path"
check "cmake --install again puts the shipped Nporx beside it as Nporx.new" \
    cmp -s "$resource" "$staged/$resource_path.new"

finish "package check(s)" "the $arch package is right"
