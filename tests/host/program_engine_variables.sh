#!/usr/bin/env bash
# The real program started with the web engine's inspector variables in its environment, under a
# virtual display of its own. Started normally, it opens no inspector port and none of the
# engine's processes sees a WEBKIT_ variable; started as WebKitWebDriver starts it, it refuses
# before it makes anything. The test program started so keeps the driver's server (which it then
# opens) and still opens no HTTP inspector.
# Usage: program_engine_variables.sh PROGRAM TEST_PROGRAM AWAIT_WINDOW SCREENSHOT
set -euo pipefail
program=$1
test_program=$2
await_window=$3
screenshot=$4
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

free_port() {
    node -e "const s = require('net').createServer().listen(0, '127.0.0.1',
        () => { console.log(s.address().port); s.close(); });"
}
http_port=$(free_port)
server_port=$(free_port)

# run NAME PROGRAM ARGS...: starts the program with both variables, waits for its page, and
# writes what listens and what its child processes' environments hold into $home/NAME.
run() {
    local name=$1
    local started=$2
    shift 2
    PELLARY_PREFIX=$home/prefix XDG_CONFIG_HOME=$home/config \
        PELLARY_TEST_DIALOG_ANSWERS=$home/answers \
        WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$http_port \
        WEBKIT_INSPECTOR_SERVER=127.0.0.1:$server_port \
        xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
        "$1" "${@:6}" 2>/dev/null &
        program=$!
        "$2" $program "$3" >/dev/null || { echo "no rendered window"; kill $program; exit 1; }
        for port in $4 $5; do
            if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo "listening $port"; fi
        done
        for stat in /proc/[0-9]*/stat; do
            read -r pid _ _ parent _ 2>/dev/null <"$stat" || continue
            if [ "$parent" = $program ]; then
                tr "\0" "\n" <"/proc/$pid/environ" | grep "^WEBKIT_" || true
            fi
        done
        kill $program
        wait $program || true
    ' check "$started" "$await_window" "$screenshot" "$http_port" "$server_port" "$@" \
        >"$home/$name"
}

fail() { echo "$1"; exit 1; }
run normal "$program"
[ ! -s "$home/normal" ] || fail "a normal start opened or passed on an inspector: $(cat "$home/normal")"

# Left running, a shipped program that let itself be driven would be ended by the time-out.
code=0
PELLARY_PREFIX=$home/refused-prefix XDG_CONFIG_HOME=$home/config \
    WEBKIT_INSPECTOR_SERVER=127.0.0.1:$server_port \
    xvfb-run -a -s "-screen 0 1280x800x24" timeout 20 "$program" --automation \
    >/dev/null 2>"$home/refused" || code=$?
refusal="Pellary failed to start: it was started to be driven by automation, which only its test \
program pellary-driven allows"
[ "$code" = 101 ] && [ "$(cat "$home/refused")" = "$refusal" ] ||
    fail "a driver's start of the shipped program ended with $code: $(cat "$home/refused")"
[ ! -e "$home/refused-prefix" ] || fail "the refused start made its prefix"

touch "$home/answers"
run driven "$test_program" --automation
grep -qx "listening $server_port" "$home/driven" && ! grep -q "$http_port" "$home/driven" ||
    fail "a driver's start should keep only the driver's server: $(cat "$home/driven")"
echo "no inspector without the driver; the shipped program refuses it; the test program keeps" \
    "the driver's server alone"
