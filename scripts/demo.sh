#!/bin/sh
# Builds nporx and plays the sample connection file embedded in the project's
# host, with the stand-in engine: a screenshot with the status message, a
# click into the area, and a screenshot with the engine's window embedded.
# Uses $DISPLAY when it works, else an Xvfb of its own.
set -eu

cd "$(dirname "$0")/.."
BUILD=build/demo
OUT=out
HOST=$BUILD/tools/host/nporx-host
PLUGIN=$BUILD/src/nporx.so
ENGINE_DIR=$(pwd)/$BUILD/tools/engine
XVFB_PID=
XVFB_FILE=

say() { printf '== %s\n' "$*"; }

cleanup() {
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    [ -z "$XVFB_FILE" ] || rm -f "$XVFB_FILE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "building in $BUILD"
cmake -S . -B "$BUILD" -DNPORX_BUILD_TESTS=OFF -DNPORX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target nporx nporx-host orxeng

# The host itself tells whether the display can be opened (exit 1 if not).
display_works() {
    [ -n "${DISPLAY:-}" ] && "$HOST" --time-limit 0 "$PLUGIN" >/dev/null 2>&1
}

if display_works; then
    say "using the display $DISPLAY"
else
    say "starting an Xvfb of our own"
    XVFB_FILE=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$XVFB_FILE" >/dev/null 2>&1 &
    XVFB_PID=$!
    tries=0
    while [ ! -s "$XVFB_FILE" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$XVFB_PID" 2>/dev/null; then
            echo "demo: Xvfb did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    DISPLAY=:$(head -n 1 "$XVFB_FILE")
    export DISPLAY
    if ! display_works; then
        echo "demo: cannot use the display $DISPLAY" >&2
        exit 1
    fi
    say "Xvfb runs on $DISPLAY"
fi

mkdir -p "$OUT"
rm -f "$OUT/demo-before.png" "$OUT/demo-after.png"
say "playing data/sample.orx embedded, engine from $ENGINE_DIR"
ORXROOT=$ENGINE_DIR "$HOST" \
    --embed data/sample.orx:480x320 \
    --screenshot "$OUT/demo-before.png@1200" \
    --click 0@1500 \
    --screenshot "$OUT/demo-after.png@3500" \
    --time-limit 4500 \
    "$PLUGIN"

for png in "$OUT/demo-before.png" "$OUT/demo-after.png"; do
    if [ ! -s "$png" ]; then
        echo "demo: $png was not written" >&2
        exit 1
    fi
done
say "screenshots: $(pwd)/$OUT/demo-before.png (status message, before the click)"
say "             $(pwd)/$OUT/demo-after.png (the engine embedded, after the click)"

# Second act: the session outlives its page. The page is left (the engine
# waits, hidden), a new page with the same file comes back and the same
# engine (its pid is in its window's text) shows up in the new area.
rm -f "$OUT/demo-left.png" "$OUT/demo-back.png"
say "second act: leave the page, come back to one with the same file"
ORXROOT=$ENGINE_DIR "$HOST" \
    --embed data/sample.orx:480x320 \
    --click 0@1500 \
    --new-page 4000:5500 \
    --screenshot "$OUT/demo-left.png@4800" \
    --screenshot "$OUT/demo-back.png@7000" \
    --print-registry \
    --time-limit 8000 \
    "$PLUGIN" >"$OUT/demo-second-act.txt"
grep -E '^(engine|page|registry):' "$OUT/demo-second-act.txt" || true
# The lock file the registry kept for a next browser process: none follows.
lock=$(sed -n 's/^registry: path "\(\/tmp\/nporx[A-Za-z0-9]*\)".*/\1/p' "$OUT/demo-second-act.txt" | tail -n 1)
[ -z "$lock" ] || rm -f "$lock"
for png in "$OUT/demo-left.png" "$OUT/demo-back.png"; do
    if [ ! -s "$png" ]; then
        echo "demo: $png was not written" >&2
        exit 1
    fi
done
say "screenshots: $(pwd)/$OUT/demo-left.png (the page left: the engine waits, hidden)"
say "             $(pwd)/$OUT/demo-back.png (a new page with the same file: the same engine)"
