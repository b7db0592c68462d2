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
