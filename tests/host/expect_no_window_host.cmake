# Runs the windows program under Wine and checks that it ends with code 101 and the message of
# a build without a window host.
execute_process(COMMAND wine ${PROGRAM} RESULT_VARIABLE code ERROR_VARIABLE errors TIMEOUT 120)
if(NOT code EQUAL 101)
    message(FATAL_ERROR "exit code ${code}, expected 101; standard error: ${errors}")
endif()
if(NOT errors MATCHES "Pellary failed to start: this build of Pellary has no window host")
    message(FATAL_ERROR "unexpected standard error: ${errors}")
endif()
