#!/usr/bin/env bash
# The README's run command without a display, with a fresh prefix whose vault is left unlocked,
# interrupted as Ctrl+C in its terminal interrupts it: SIGINT to its whole process group, once
# the window shows. The program locks the vault and ends with 0, the command ends with it, and
# no process it started runs on: neither the program and its web engine nor the display.
# Usage: run_command_interrupted.sh RUN UNLOCKED_VAULT
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
run=$1
unlocked_vault=$2
home=$(mktemp -d)
# shellcheck source=unlocked_vault.sh
source "$(dirname "$0")/unlocked_vault.sh"
group=
# Whatever still runs after a failure ends with the test.
clean_up() {
    local pid _
    [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
    while read -r pid _; do
        kill -KILL "$pid" 2>/dev/null || true
    done < <(run_processes)
    rm -rf "$home"
}
trap clean_up EXIT

# Every process that inherited this test's prefix, that is, each one the command started and
# each one those started: its id and name.
run_processes() {
    local environ pid
    { grep -lzxF "PELLARY_PREFIX=$home/prefix" /proc/[0-9]*/environ 2>/dev/null || true; } |
        while read -r environ; do
            pid=${environ#/proc/}
            pid=${pid%/environ}
            echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
        done
}

make_unlocked_vault "$unlocked_vault"

# A process group of its own, as a terminal gives each command it runs, which takes Ctrl+C as a
# terminal's command does (a command started with "&" here would ignore it).
setsid env --default-signal=INT -u DISPLAY -u WAYLAND_DISPLAY "${prefix_variables[@]}" "$run" \
    >"$home/output" 2>&1 &
group=$!
for _ in $(seq 2400); do
    grep -q "^Pellary is running" "$home/output" && break
    kill -0 "$group" 2>/dev/null || fail "the run command ended: $(cat "$home/output")"
    sleep 0.1
done
grep -q "^Pellary is running" "$home/output" ||
    fail "no window four minutes after the start: $(cat "$home/output")"
started=$(run_processes)
if ! grep -q " Xvfb$" <<<"$started" || ! grep -q " pellary$" <<<"$started"; then
    fail "the display and the program are not among the command's processes: $started"
fi

kill -INT -- "-$group"
await_end "$group" "the run command interrupted"
group=
[ -z "$(vault_drives)" ] || fail "the vault is still unlocked, as drive $(vault_drives)"
[ "$code" = 0 ] || fail "the run command ended with $code: $(cat "$home/output")"
left=$(run_processes)
[ -z "$left" ] || fail "still running after the run command ended: $left"
echo "Ctrl+C locked the vault; the program, its engine and its display have ended"
