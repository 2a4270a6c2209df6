#!/usr/bin/env bash
# The sanitizer build: no function exported by a program that holds the web engine carries a vptr
# check, since the engine (built without RTTI) may call any of them; a test program that holds no
# engine keeps the check.
# Usage: expect_no_engine_vptr_check.sh OTHER_TEST_PROGRAM ENGINE_PROGRAM...
set -euo pipefail
other=$1
shift

# The functions of a program that call the vptr check.
checking_functions() {
    objdump -d --no-show-raw-insn "$1" | awk '
        /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3) }
        /call.*<__ubsan_handle_dynamic_type_cache_miss/ { print name }' | sort -u
}

[ -n "$(checking_functions "$other")" ] || { echo "$other has no vptr check at all"; exit 1; }
for program in "$@"; do
    exported=$(nm -D --defined-only "$program" | awk '$2 ~ /^[TtWw]$/ { print $3 }' | sort -u)
    both=$(comm -12 <(echo "$exported") <(checking_functions "$program"))
    if [ -n "$both" ]; then
        echo "$program exports functions with a vptr check:"
        echo "$both" | c++filt
        exit 1
    fi
done
echo "no program that holds the engine exports a vptr check"
