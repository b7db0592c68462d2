#!/usr/bin/env bash
# Runs a command with a /tmp of its own and then tells what it left behind.
# scripts/test.sh runs each flavour's suite through it, in a mount namespace
# of its own:
#   unshare --mount --propagation private -- \
#       bash private_tmp.sh [--keep PATH]... REPORT COMMAND...
# The /tmp is an empty tmpfs with the X socket folder of the shared /tmp
# bound in (the suite's Xvfb and the private servers of its tests are found
# through it), and each PATH that lies below /tmp (the repository, the build
# folders) bound back in at its place, so the files of the run are apart
# from those of every other run on the machine. Every process of the run
# carries NPORX_RUN_MARK in its environment; XDG_RUNTIME_DIR is unset for
# it, so that what the plug-in would keep in that folder, which this run
# does not have to itself, lands in /tmp too. After the command REPORT
# lists, one a line, the files of the plug-in and its tests left in /tmp:
#   nporxXXXXXX        a browser lock file (a regular file; six letters or
#                      digits)
#   XXXXXX             a copy of a connection file (a regular file)
#   nporx-UID/*        whatever the per-user folder of lock files holds (the
#                      folder itself, empty, may stay)
#   nporx-plugin-*     the host's copy of the plug-in
#   nporx-test-*       a test's folder
#   .XN-lock           the lock of an X server that did not end
# and the processes of the run still there (engines, hosts, X servers);
# those are ended then. Other entries are nobody's business here (a folder
# of six letters that holds the repository, say). An empty REPORT: nothing
# was left. Exits with the command's status.
set -uo pipefail

keep=()
while [ "${1:-}" = --keep ]; do
    keep+=("$2")
    shift 2
done
report=$1
shift

fail() { echo "private_tmp.sh: $*" >&2; exit 1; }

# shellcheck source=own_tmp.sh
source "$(dirname "${BASH_SOURCE[0]}")/own_tmp.sh"
own_tmp_mount nporx-run-tmp "${keep[@]}" || fail "no /tmp of the run's own"

# Only the command's processes have the mark: this script's own commands
# are started without it.
mark="$(basename "$(dirname "$report")")-$$-$RANDOM$RANDOM"
NPORX_RUN_MARK=$mark env -u XDG_RUNTIME_DIR "$@"
status=$?

# The processes whose environment has this run's mark, but for those that
# have ended and wait for their parent to collect them.
run_processes() {
    local file pid
    grep -lzxF "NPORX_RUN_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null |
        while IFS= read -r file; do
            pid=${file#/proc/}
            pid=${pid%/environ}
            [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] && continue
            echo "$pid"
        done
}

# Engines and servers told to end by the last tests may still be ending:
# they get a few seconds.
left=()
for _ in $(seq 1 50); do
    mapfile -t left < <(run_processes)
    [ ${#left[@]} -eq 0 ] && break
    sleep 0.1
done

{
    {
        find /tmp -mindepth 1 -maxdepth 1 -regextype posix-extended \
            \( -type f \( -regex '/tmp/nporx[A-Za-z0-9]{6}' -o -regex '/tmp/[A-Za-z0-9]{6}' \
            -o -regex '/tmp/\.X[0-9]+-lock' \) \
            -o -name 'nporx-plugin-*' -o -name 'nporx-test-*' \) -printf 'file %p\n'
        # A lock file or list says what it names: its first lines tell whose
        # it was.
        find /tmp -mindepth 2 -maxdepth 2 -regextype posix-extended \
            -regex '/tmp/nporx-[0-9]+/.*' -print | while IFS= read -r path; do
            echo "file $path ($(head -c 200 "$path" 2>/dev/null | head -n 3 | tr '\n' '|'))"
        done
    } | sort
    for pid in "${left[@]}"; do
        echo "process $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
} >"$report"

for pid in "${left[@]}"; do
    kill -KILL "$pid" 2>/dev/null
done
exit "$status"
