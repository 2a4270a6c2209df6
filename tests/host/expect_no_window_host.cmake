# Runs the windows program under Wine with a parent environment the hardening steps must mend (a
# runtime-steering variable to remove, wrong SystemRoot and windir to replace) and checks that it
# still gets past them to building the application: its whole standard error is the one line of
# a build without a window host, and it ends with code 101.
set(ENV{WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS} "--remote-debugging-port=9222")
set(ENV{WEBVIEW2_BROWSER_EXECUTABLE_FOLDER} "Z:\\tmp")
set(ENV{SystemRoot} "Z:\\tmp")
set(ENV{windir} "Z:\\tmp")
execute_process(COMMAND wine ${PROGRAM} RESULT_VARIABLE code ERROR_VARIABLE errors TIMEOUT 120)
if(NOT code EQUAL 101)
    message(FATAL_ERROR "exit code ${code}, expected 101; standard error: ${errors}")
endif()
string(REPLACE "\r\n" "\n" errors "${errors}")
set(expected "Pellary failed to start: this build of Pellary has no window host: the WebView2 SDK was not available when it was built\n")
if(NOT errors STREQUAL expected)
    message(FATAL_ERROR "standard error was:\n${errors}\nexpected:\n${expected}")
endif()
