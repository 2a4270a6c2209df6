# Runs the windows program under Wine in a prefix with no web view runtime, with a parent
# environment the hardening steps must mend (runtime-steering variables to remove, one of them
# naming a runtime folder, wrong SystemRoot and windir to replace): its whole standard error is
# the one sentence that the runtime is not installed, and it ends with code 101.
set(ENV{WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS} "--remote-debugging-port=9222")
set(ENV{WEBVIEW2_BROWSER_EXECUTABLE_FOLDER} "Z:\\tmp")
set(ENV{SystemRoot} "Z:\\tmp")
set(ENV{windir} "Z:\\tmp")
execute_process(COMMAND wine ${PROGRAM} RESULT_VARIABLE code ERROR_VARIABLE errors TIMEOUT 120)
if(NOT code EQUAL 101)
    message(FATAL_ERROR "exit code ${code}, expected 101; standard error: ${errors}")
endif()
string(REPLACE "\r\n" "\n" errors "${errors}")
set(expected "Pellary failed to start: the Microsoft Edge WebView2 Runtime, which shows Pellary's window, is not installed\n")
if(NOT errors STREQUAL expected)
    message(FATAL_ERROR "standard error was:\n${errors}\nexpected:\n${expected}")
endif()
