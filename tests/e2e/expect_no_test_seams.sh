#!/usr/bin/env bash
# The shipped program holds no scripted dialogs, reads no dialog answers and cannot allow
# automation: only the test program that the end-to-end test drives does (which also shows that
# the check can see them).
# Usage: expect_no_test_seams.sh PROGRAM TEST_PROGRAM
set -euo pipefail
program=$1
test_program=$2
seams=(PELLARY_TEST_DIALOG_ANSWERS ScriptedDialogs webkit_web_context_set_automation_allowed)
for seam in "${seams[@]}"; do
    grep -qaF "$seam" "$test_program" || { echo "the test program holds no $seam"; exit 1; }
    if grep -qaF "$seam" "$program"; then
        echo "the shipped program holds $seam"
        exit 1
    fi
done
echo "the shipped program holds no test seam"
