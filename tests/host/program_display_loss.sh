#!/usr/bin/env bash
# The real program with a fresh prefix whose vault is left unlocked, under a virtual display that
# ends while the program shows its page, as an X session's end takes it: the program locks the
# vault, says so on standard error, and ends with code 1.
# Usage: program_display_loss.sh PROGRAM UNLOCKED_VAULT AWAIT_WINDOW
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
program=$1
unlocked_vault=$2
await_window=$3
home=$(mktemp -d)
here=$(dirname "$0")
# shellcheck source=unlocked_vault.sh
source "$here/unlocked_vault.sh"
# shellcheck source=../../scripts/lib/virtual-display
source "$here/../../scripts/lib/virtual-display"
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; stop_virtual_display; rm -rf "$home"' EXIT

make_unlocked_vault "$unlocked_vault"
start_virtual_display "$home"
env "${prefix_variables[@]}" "$program" 2>"$home/stderr" &
pid=$!
"$await_window" "$pid" "$home/window.png" >/dev/null ||
    fail "no rendered window: $(cat "$home/stderr")"
stop_virtual_display
await_end "$pid" "the program whose display ended"
pid=
[ -z "$(vault_drives)" ] || fail "the vault is still unlocked, as drive $(vault_drives)"
grep -qx "Pellary lost its display; its vault is locked." "$home/stderr" ||
    fail "no word of the lock on standard error: $(cat "$home/stderr")"
[ "$code" = 1 ] || fail "the program ended with $code"
echo "the display ended; the program locked the vault and ended with 1"
