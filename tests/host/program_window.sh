#!/usr/bin/env bash
# The real program with a fresh prefix, under a virtual display of its own: it makes the prefix,
# says on standard error that its disks are simulated, and shows its page in a 480 x 520 window.
# Usage: program_window.sh PROGRAM AWAIT_WINDOW SCREENSHOT
set -euo pipefail
program=$1
await_window=$2
screenshot=$3
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

PELLARY_PREFIX=$home/prefix XDG_CONFIG_HOME=$home/config xvfb-run -a -s "-screen 0 1280x800x24" \
    bash -c '
    "$1" 2>"$3/stderr" &
    program=$!
    window=$("$2" $program "$4") || { echo "no rendered window"; kill $program; exit 1; }
    xdotool getwindowgeometry --shell "$window" | grep -E "^(WIDTH|HEIGHT)=" >"$3/geometry"
    kill $program
    wait $program || true
' check "$program" "$await_window" "$home" "$screenshot"

fail() { echo "$1"; exit 1; }
[ "$(cat "$home/geometry")" = $'WIDTH=480\nHEIGHT=520' ] ||
    fail "window geometry: $(cat "$home/geometry")"
grep -q "simulates its disks: a vault's files lie unencrypted in the prefix" "$home/stderr" ||
    fail "no notice on standard error: $(cat "$home/stderr")"
[ -L "$home/prefix/dosdevices/c:" ] || fail "the prefix was not made"
echo "window shown at 480 x 520; screenshot at $screenshot"
