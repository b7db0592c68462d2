#!/usr/bin/env bash
# Installs what building and testing nporx needs on Debian 12, as root:
# the compiler, CMake, pkg-config, the X and Xt headers, GoogleTest, Xvfb,
# the fonts of the status text, lintian, clang with its fuzzer runtime, and
# (unless --native-only) the armhf cross compiler, the armhf libraries
# through multiarch and qemu-arm to run the armhf tests. Packages already
# installed are not asked for again, so a second run does nothing and needs
# no network.
#
# usage: scripts/setup.sh [--native-only]
set -euo pipefail

usage() {
    echo "usage: scripts/setup.sh [--native-only]"
    echo "  --native-only  skip the armhf cross build and qemu (enough for the demo)"
}

native_only=false
for arg in "$@"; do
    case "$arg" in
        --native-only) native_only=true ;;
        -h | --help) usage; exit 0 ;;
        *) echo "setup.sh: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
    esac
done

# Building, the suite and the demo on this machine's own architecture.
native_packages=(
    build-essential cmake pkg-config file
    libx11-dev libx11-xcb-dev libxt-dev libxtst-dev
    # XCB's XFixes, for the save-set that keeps an engine's window alive
    # when the browser's connection closes; libXfixes, for the same in the
    # host's browser process (--plugin-process)
    libxcb-xfixes0-dev libxfixes-dev
    # the X-Resource extension's client library, for the soak program only
    libxres-dev
    googletest libgtest-dev
    # the JavaScript engine of the host's page scripts
    libmujs-dev
    # the X server of the tests and the demo; xfonts-base has the
    # "-*-fixed-medium-*-14-*" fonts of the status text, its ISO 10646 one
    # too, which draws UTF-8 texts (in the C.UTF-8 locale that libc-bin
    # brings along)
    xvfb xfonts-base xauth
    # ip, for the network namespaces of the interface-query tests
    iproute2
    # the package test's check of the .deb files
    lintian
    # the fuzz targets (scripts/fuzz.sh): clang and its libFuzzer, ASan and
    # UBSan runtimes
    clang-14 libclang-rt-14-dev
    # zlib's crc32, the yardstick of the checksum benchmark (loaded at run time)
    zlib1g
)
# The armhf build and running its tests under user-mode emulation. The
# emulated programs run on the armhf runtime installed through multiarch
# (its dynamic loader /lib/ld-linux-armhf.so.3 with its own libc), as on an
# armhf machine: the cross compiler's copy of libc is of another release,
# and its loader with the multiarch libc crashes in fork.
armhf_packages=(
    crossbuild-essential-armhf
    libx11-dev:armhf libx11-xcb-dev:armhf libxt-dev:armhf libxtst-dev:armhf libgtest-dev:armhf
    libxcb-xfixes0-dev:armhf libxfixes-dev:armhf
    libxres-dev:armhf
    libc6:armhf libstdc++6:armhf
    libmujs-dev:armhf
    zlib1g:armhf
    qemu-user
)

native_arch=$(dpkg --print-architecture)
# A bare name means the package of this machine's architecture (or an
# architecture-independent one); "name:arch" that architecture's package.
installed() { # installed PACKAGE[:ARCH]
    local name=${1%%:*} arch=$native_arch
    [ "$name" != "$1" ] && arch=${1#*:}
    dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null |
        grep -Eq "^installed ($arch|all)\$"
}

wanted=("${native_packages[@]}")
if ! $native_only; then
    wanted+=("${armhf_packages[@]}")
fi
missing=()
for package in "${wanted[@]}"; do
    installed "$package" || missing+=("$package")
done

need_armhf_arch=false
if ! $native_only && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    need_armhf_arch=true
fi

if [ ${#missing[@]} -eq 0 ] && ! $need_armhf_arch; then
    echo "setup: everything needed is installed"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if $need_armhf_arch; then
    echo "setup: adding the armhf architecture"
    dpkg --add-architecture armhf
fi
echo "setup: installing ${missing[*]}"
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"

still_missing=()
for package in "${wanted[@]}"; do
    installed "$package" || still_missing+=("$package")
done
if [ ${#still_missing[@]} -gt 0 ]; then
    echo "setup.sh: still not installed: ${still_missing[*]}" >&2
    exit 1
fi
echo "setup: done"
