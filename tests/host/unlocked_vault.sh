# shellcheck shell=bash
# Sourced by the tests of how the real program ends, after they set `home` to a fresh folder: a
# prefix there whose vault is left unlocked, and the end of a process awaited.
#
# prefix_variables: the environment of the prefix; its explorer.exe records the folder it would
# show instead of opening it.
# make_unlocked_vault TOOL: makes the vault with pellary-unlocked-vault (TOOL); fails unless it
# is unlocked, with a drive.
# vault_drives: the drive letters of the prefix's unlocked vaults.
# await_end PID WHAT: waits (a minute at most, for a loaded machine) until the child PID has
# ended, and sets `code` to its exit code; fails when it still runs, saying WHAT.

prefix_variables=("PELLARY_PREFIX=$home/prefix" "XDG_CONFIG_HOME=$home/config"
    "PELLARY_EXPLORER_RECORD=$home/explored")

fail() {
    echo "$1"
    exit 1
}

vault_drives() {
    find "$home/prefix/dosdevices" -mindepth 1 -maxdepth 1 ! -name c: ! -name z: -printf '%f '
}

make_unlocked_vault() {
    echo "correct horse battery" | env "${prefix_variables[@]}" "$1" "$home/Pellary.vhdx" ||
        fail "no unlocked vault to begin with"
    [ -n "$(vault_drives)" ] || fail "the new vault has no drive"
}

await_end() {
    local _
    for _ in $(seq 600); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null || fail "$2 still runs a minute later"
    # shellcheck disable=SC2034 # read by the caller
    wait "$1" && code=0 || code=$?
}
