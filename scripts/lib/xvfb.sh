# An X server of a script's own. start_xvfb DIR [SCREEN] starts an Xvfb
# that picks a free display itself (-displayfd: it writes the number once it
# accepts connections), waits for it and exports DISPLAY; its log is
# DIR/xvfb.log. On failure it prints that log to standard error and returns
# 1. stop_xvfb ends it; a script calls it from its own exit trap.

xvfb_pid=

stop_xvfb() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
        xvfb_pid=
    fi
}

start_xvfb() {
    local dir=$1 screen=${2:-1280x1024x24}
    local display_file=$dir/xvfb.display
    : >"$display_file" || return 1
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$display_file" \
        >"$dir/xvfb.log" 2>&1 </dev/null &
    xvfb_pid=$!
    local _
    for _ in $(seq 1 200); do
        if grep -q '^[0-9]\+$' "$display_file" 2>/dev/null; then
            DISPLAY=:$(cat "$display_file")
            export DISPLAY
            return 0
        fi
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$dir/xvfb.log" >&2
    stop_xvfb
    return 1
}
