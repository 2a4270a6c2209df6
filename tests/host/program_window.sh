#!/usr/bin/env bash
# The real program with a fresh prefix, under a virtual display of its own: it makes the prefix,
# says on standard error that its disks are simulated, and shows its page in a 480 x 520 window,
# of which the window's screenshot shows the first state in the page's font.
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
    sleep 2
    import -window "$window" "$3/later.png"
    kill $program
    wait $program || true
' check "$program" "$await_window" "$home" "$screenshot"

fail() { echo "$1"; exit 1; }
[ "$(cat "$home/geometry")" = $'WIDTH=480\nHEIGHT=520' ] ||
    fail "window geometry: $(cat "$home/geometry")"
# The screenshot shows the page as it stays: its first state, in its font.
differing=$(compare -metric AE "$screenshot" "$home/later.png" null: 2>&1) || true
awk -v n="$differing" 'BEGIN { exit !(n + 0 <= 400) }' ||
    fail "the screenshot differs from the page two seconds later in $differing pixels"
grep -q "simulates its disks: a vault's files lie unencrypted in the prefix" "$home/stderr" ||
    fail "no notice on standard error: $(cat "$home/stderr")"
[ -L "$home/prefix/dosdevices/c:" ] || fail "the prefix was not made"
echo "window shown at 480 x 520; screenshot at $screenshot"
