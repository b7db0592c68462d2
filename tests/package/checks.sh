# shellcheck shell=bash
# The checks' reporting, shared by the package tests (sourced): one line a
# check, "ok - WHAT" or "not ok - WHAT", then a last line and the exit
# status from finish.
failures=0
pass() { echo "ok - $*"; }
fail() { echo "not ok - $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
finish() { # finish WHAT_FAILED WHAT_PASSED
    if [ "$failures" -gt 0 ]; then
        echo "$failures $1 failed"
        exit 1
    fi
    echo "$2"
    exit 0
}

# Packages a build folder as it stands: cpack first builds a Makefiles tree
# (its preinstall step), which would relink the programs other tests of the
# suite are running; told that the tree's generator is one without that
# step, it only stages what the build made.
package_as_built() { # package_as_built CPACK BUILD_DIR [CPACK_ARGUMENT...]
    local cpack=$1 dir=$2
    shift 2
    (cd "$dir" && "$cpack" -G DEB --config "$dir/CPackConfig.cmake" -D CPACK_CMAKE_GENERATOR=Ninja "$@")
}

# The sources without build output or history, copied to a new folder.
copy_sources() { # copy_sources FROM TO
    mkdir -p "$2" &&
        tar -C "$1" --exclude='./build*' --exclude=./.git --exclude=./out -cf - . |
        tar -C "$2" -xf -
}
