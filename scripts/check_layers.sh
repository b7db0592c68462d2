#!/bin/sh
# Checks the layering of the plug-in's sources (the folders of src/):
#   1. every #include "folder/..." names a folder that the including file's
#      folder may use, by the table below; a folder may use only folders
#      listed above it, so passing the table also means there is no circle;
#   2. no file below session/ writes the state of a session (launch state,
#      engine pid, pidfd, start time and window, start failure and request,
#      the file's completeness, an area withdrawn, the saved record, the
#      copies of the file, the engine's watch), nor creates or removes a
#      file: instance/records.cpp only initialises a new record, the
#      registry's own entries carry an engine_pid, and handover/ makes and
#      removes the files browser processes share and leave (lock files,
#      lists, the copies it keeps).
# It checks structure only. Prints what it found; exits 1 on any breach.
#
# usage: scripts/check_layers.sh [SRC]   (default: the src/ beside this script)
set -u

src=${1:-$(dirname "$0")/../src}

# folder: the folders it may include besides itself, bottom layer first.
allowed() {
    case "$1" in
        npapi) echo "" ;;
        browser) echo "npapi" ;;
        instance) echo "npapi browser" ;;
        settings) echo "npapi browser instance" ;;
        engine) echo "npapi browser instance settings" ;;
        display) echo "npapi browser instance" ;;
        persistence) echo "npapi browser instance engine" ;;
        scripting) echo "npapi browser instance settings engine" ;;
        handover) echo "npapi browser instance engine persistence" ;;
        session) echo "npapi browser instance settings engine display persistence scripting handover" ;;
        plugin) echo "npapi browser instance settings engine display persistence scripting handover session" ;;
        *) return 1 ;;
    esac
}
below_session="npapi browser instance settings engine display persistence scripting handover"

failed=0
files=0
for file in "$src"/*/*.h "$src"/*/*.cpp; do
    [ -f "$file" ] || continue
    files=$((files + 1))
    folder=$(basename "$(dirname "$file")")
    if ! may=$(allowed "$folder"); then
        echo "$file: folder $folder/ has no place in the layers"
        failed=1
        continue
    fi
    used=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' "$file" | sort -u)
    for u in $used; do
        [ "$u" = "$folder" ] && continue
        case " $may " in
            *" $u "*) ;;
            *) echo "$file includes $u/, which $folder/ may not use"; failed=1 ;;
        esac
    done
done

writes='(launch_state|engine_window|engine_pidfd|engine_stat_fd|engine_start_time|start_failure|start_requested|file_complete|stream_awaits_window|area_withdrawn|saved_data|engine_file|engine_poll)[[:space:]]*=[^=]|engine_pid[[:space:]]*=[^=]|session->[a-z_]+[[:space:]]*(=[^=]|\+\+)|mkostemp|unlink\('
for folder in $below_session; do
    [ -d "$src/$folder" ] || continue
    for file in "$src/$folder"/*.h "$src/$folder"/*.cpp; do
        [ -f "$file" ] || continue
        case "$file" in */instance/records.cpp) continue ;; esac
        grep -nE "$writes" "$file" | while IFS= read -r hit; do
            case "$file:$hit" in
                */handover/registry.cpp:*-\>engine_pid*) continue ;;
                */handover/*:*unlink\(*) continue ;;
            esac
            echo "$file:${hit%%:*}: writes session state (or a file) below session/"
        done | grep . && failed=1
    done
done

if [ "$failed" -ne 0 ]; then
    echo "layers: breaches found"
    exit 1
fi
echo "layers: $files files, all includes allowed, no session state written below session/"
