# shellcheck shell=bash
# own_tmp_mount LABEL [PATH]...: mounts an empty tmpfs (named LABEL) over
# /tmp in the caller's mount namespace, which must be its own already, and
# binds back in from the shared /tmp, each at its place, the X socket folder
# (X servers are found through it) and the top folder of each PATH that lies
# below /tmp (the repository, the build folders). Says what failed on
# standard error and returns non-zero when a step fails.
own_tmp_mount() {
    local label=$1 shared path name from
    shift
    local names=(.X11-unix)
    for path in "$@"; do
        case $path in
            /tmp/?*) name=${path#/tmp/}; names+=("${name%%/*}") ;;
        esac
    done
    # The shared /tmp, held open while the tmpfs goes over it: the binds
    # take their sources through it (not made canonical by mount, which
    # would name them below the new /tmp).
    exec {shared}</tmp || { echo "own_tmp_mount: cannot open /tmp" >&2; return 1; }
    if ! mount -t tmpfs -o mode=1777 "$label" /tmp; then
        echo "own_tmp_mount: cannot mount a tmpfs on /tmp" >&2
        exec {shared}<&-
        return 1
    fi
    for name in "${names[@]}"; do
        from=/proc/self/fd/$shared/$name
        [ -d "$from" ] || continue
        if ! { [ -d "/tmp/$name" ] || mkdir -m "$(stat -c %a "$from")" "/tmp/$name"; } ||
            ! mount --no-canonicalize --bind "$from" "/tmp/$name"; then
            echo "own_tmp_mount: cannot bind /tmp/$name back in" >&2
            exec {shared}<&-
            return 1
        fi
    done
    exec {shared}<&-
    [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
}
